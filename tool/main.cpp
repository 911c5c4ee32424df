// fano: the operator's side of the challenge.
//
// It encodes and decodes messages with a deployment's corpus, prints the code
// table, and proves a deployment solvable before it ships. Unlike the
// challenge, which must go on whatever happens, this tool fails loudly: an
// operator who encodes with the wrong table ships an unsolvable challenge, so
// a file that cannot be read is an error, never an empty corpus.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "challenge.h"
#include "deployment_files/files.h"
#include "fano/fano.h"
#include "fano/table_decoder.h"
#include "file_bytes.h"
#include "pow/pow.h"

namespace {

using challenge::kMessageLimit;

// A failure that ends the tool with a one-line reason and status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a whole file, or fails naming it and the reason. POSIX reads rather
// than a stream, since a stream reads a directory as an empty file, and in
// large blocks, since the tool is run over whole files.
FileBytes read_file(const std::string& what, const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("cannot open " + what + " " + path + ": " + std::strerror(errno));
    FileBytes content;
    const int error = content.read_to_end(fd);
    close(fd);
    if (error != 0) throw Failure("cannot read " + what + " " + path + ": " + std::strerror(error));
    return content;
}

FileBytes read_input() {
    FileBytes content;
    if (const int error = content.read_to_end(STDIN_FILENO)) {
        throw Failure("cannot read standard input: " + std::string(std::strerror(error)));
    }
    return content;
}

void write_output(std::string_view bytes) {
    if (!write_all(STDOUT_FILENO, bytes)) {
        throw Failure("cannot write standard output: " + std::string(std::strerror(errno)));
    }
}

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

bool printable(unsigned symbol) { return symbol >= 0x20 && symbol <= 0x7E; }

// The passage by the rule the build reads it with.
std::string load_passage(const std::string& path) {
    const deployment::Passage passage = deployment::read_passage(read_file("passage", path).view());
    if (!passage.problem.empty()) throw Failure("the passage in " + path + " " + passage.problem);
    return passage.text;
}

// The flag as players submit it, by the rule the supervisor reads it with.
std::string load_flag(const std::string& path) {
    const deployment::Flag flag = deployment::read_flag(read_file("flag", path).view());
    if (!flag.problem.empty()) throw Failure("the flag in " + path + " " + flag.problem);
    return flag.text;
}

// --- table -----------------------------------------------------------------

std::string json_string(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return quoted + "\"";
}

std::string table_text(const Fano& table) {
    std::string out = "symbol char                 freq length code\n";
    for (unsigned symbol = 0; symbol < 256; ++symbol) {
        const Character& record = table.codebook[symbol];
        char line[96];
        std::snprintf(line, sizeof line, "%-6s %-4c %20lld %6zu ", hex(symbol).c_str(),
                      printable(symbol) ? static_cast<char>(symbol) : ' ',
                      static_cast<long long>(record.freq), record.code.size());
        out += line + record.code + "\n";
    }
    return out;
}

// The symbol's character as a CSV field: quoted when it is a quote or comma.
std::string csv_char(unsigned symbol) {
    if (!printable(symbol)) return "";
    if (symbol == '"') return "\"\"\"\"";
    if (symbol == ',') return "\",\"";
    return std::string(1, static_cast<char>(symbol));
}

std::string table_csv(const Fano& table) {
    std::ostringstream out;
    out << "symbol,char,freq,length,code\n";
    for (unsigned symbol = 0; symbol < 256; ++symbol) {
        const Character& record = table.codebook[symbol];
        out << symbol << ',' << csv_char(symbol) << ',' << record.freq << ',' << record.code.size()
            << ',' << record.code << '\n';
    }
    return out.str();
}

std::string table_json(const Fano& table) {
    std::ostringstream out;
    out << "[\n";
    for (unsigned symbol = 0; symbol < 256; ++symbol) {
        const Character& record = table.codebook[symbol];
        const std::string character =
            printable(symbol) ? json_string(std::string(1, static_cast<char>(symbol))) : "null";
        out << "  {\"symbol\": " << symbol << ", \"hex\": \"" << hex(symbol)
            << "\", \"char\": " << character << ", \"freq\": " << record.freq
            << ", \"length\": " << record.code.size() << ", \"code\": \"" << record.code << "\"}"
            << (symbol < 255 ? ",\n" : "\n");
    }
    out << "]\n";
    return out.str();
}

// The code tree for Graphviz: inner nodes are named by their prefix, leaves
// by their symbol.
std::string table_dot(const Fano& table) {
    std::ostringstream out;
    out << "digraph fano {\n  node [shape=point];\n  \"\" [shape=circle, label=\"\"];\n";
    std::string drawn_prefixes;  // inner nodes already drawn, as "|prefix|"
    for (unsigned symbol = 0; symbol < 256; ++symbol) {
        const std::string& code = table.codebook[symbol].code;
        for (std::size_t depth = 1; depth <= code.size(); ++depth) {
            const std::string parent = code.substr(0, depth - 1);
            const std::string node = code.substr(0, depth);
            const std::string key = "|" + node + "|";
            if (depth < code.size() && drawn_prefixes.find(key) != std::string::npos) continue;
            if (depth < code.size()) drawn_prefixes += key;
            out << "  \"" << parent << "\" -> \"" << node << "\" [label=\"" << code[depth - 1]
                << "\"];\n";
        }
        std::string label = hex(symbol);
        if (printable(symbol)) {
            const char c = static_cast<char>(symbol);
            label += (c == '"' || c == '\\') ? std::string(" \\") + c : std::string(" ") + c;
        }
        out << "  \"" << code << "\" [shape=box, label=\"" << label << "\"];\n";
    }
    out << "}\n";
    return out.str();
}

// --- check -----------------------------------------------------------------

// Bytes that a terminal in line mode acts on instead of passing them on:
// line ends, and the default interrupt, quit, suspend, end-of-file, erase,
// kill, word-erase, reprint, literal-next and flow-control characters.
bool terminal_acts_on(unsigned char byte) {
    switch (byte) {
        case 0x03:
        case 0x04:
        case 0x0A:
        case 0x0D:
        case 0x11:
        case 0x12:
        case 0x13:
        case 0x15:
        case 0x16:
        case 0x17:
        case 0x1A:
        case 0x1C:
        case 0x7F:
            return true;
        default:
            return false;
    }
}

// A symbol as the reports name it: the character in quotes, or 0xNN.
std::string symbol_label(unsigned symbol) {
    if (!printable(symbol)) return hex(symbol);
    return std::string("'") + static_cast<char>(symbol) + "'";
}

// What one symbol of the passage costs in the message.
struct Cost {
    unsigned symbol;
    std::int64_t count;
    std::size_t bits;  // the symbol's code length
    std::int64_t total() const { return count * static_cast<std::int64_t>(bits); }
};

// The symbols of the passage by what they cost, dearest first (by count, then
// by byte, on a tie), at most `most` of them.
std::vector<Cost> dearest_symbols(const Fano& table, std::string_view passage, std::size_t most) {
    std::array<std::int64_t, 256> counts{};
    for (const char c : passage) ++counts[static_cast<unsigned char>(c)];
    std::vector<Cost> costs;
    for (unsigned symbol = 0; symbol < 256; ++symbol) {
        if (counts[symbol] > 0) {
            costs.push_back({symbol, counts[symbol], table.codebook[symbol].code.size()});
        }
    }
    std::stable_sort(costs.begin(), costs.end(), [](const Cost& a, const Cost& b) {
        if (a.total() != b.total()) return a.total() > b.total();
        return a.count > b.count;
    });
    if (costs.size() > most) costs.resize(most);
    return costs;
}

// The length of the longest prefix of the passage whose message fits the
// limit. A longer prefix never gives a shorter message (its bits only add
// to the end, and a group's size follows from its first bit), so halving
// the range finds it.
std::size_t longest_fitting_prefix(const Fano& table, std::string_view passage) {
    std::size_t fits = 0;
    std::size_t over = passage.size() + 1;
    while (over - fits > 1) {
        const std::size_t middle = fits + (over - fits) / 2;
        if (table.Encode(passage.substr(0, middle)).size() <= kMessageLimit) {
            fits = middle;
        } else {
            over = middle;
        }
    }
    return fits;
}

// Why a message is too long, and what would make it fit: the byte count
// over the limit, the characters that cost most, and the longest prefix
// of the passage that fits.
std::string too_long_report(const Fano& table, std::string_view passage, std::size_t size) {
    std::ostringstream report;
    report << "the message is " << size << " bytes, " << size - kMessageLimit << " more than the "
           << kMessageLimit << " the challenge reads\n"
           << "the characters that cost most (count x code length):\n";
    for (const Cost& cost : dearest_symbols(table, passage, 5)) {
        char line[96];
        std::snprintf(line, sizeof line, "  %-4s %6lld x %3zu bits = %8lld bits\n",
                      symbol_label(cost.symbol).c_str(), static_cast<long long>(cost.count),
                      cost.bits, static_cast<long long>(cost.total()));
        report << line;
    }
    const std::size_t fits = longest_fitting_prefix(table, passage);
    const std::string_view prefix = passage.substr(0, fits);
    report << "the longest prefix that fits is " << fits << " of " << passage.size()
           << " characters (a " << table.Encode(prefix).size() << "-byte message):\n\"" << prefix
           << "\"";
    return report.str();
}

// Why a player could find the message without the corpus, or nothing. An
// empty corpus counts every symbol once, which gives the plain 8-bit code
// everyone can work out; a message that is the passage's own bytes needs no
// code at all.
std::string guessable_warning(bool corpus_empty, std::string_view passage,
                              std::string_view message) {
    if (corpus_empty) {
        return "the corpus is empty, so every symbol counts 1 and the code is the plain 8-bit "
               "one: players can write the message without the corpus";
    }
    if (message == passage) {
        return "the message is the passage's own bytes: players can send the passage without "
               "the corpus";
    }
    return "";
}

// What `check` found: the report for standard output, and a warning for
// standard error that does not make it fail (empty when there is none).
struct Verdict {
    std::string report;
    std::string warning;
};

Verdict check(const Fano& table, bool corpus_empty, const std::string& passage) {
    const std::string message = table.Encode(passage);
    if (table.Decode(message) != passage) {
        throw Failure("the message does not decode back to the passage");
    }
    if (message.size() > kMessageLimit) {
        throw Failure(too_long_report(table, passage, message.size()));
    }

    unsigned longest = 0;
    for (unsigned symbol = 0; symbol < 256; ++symbol) {
        if (table.codebook[symbol].code.size() > table.codebook[longest].code.size())
            longest = symbol;
    }
    std::string untypable;
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        if (terminal_acts_on(byte) && untypable.find(hex(byte)) == std::string::npos) {
            untypable += (untypable.empty() ? "" : ", ") + hex(byte);
        }
    }

    std::ostringstream report;
    report << "passage: " << passage.size() << " bytes\n"
           << "message: " << message.size() << " of " << kMessageLimit << " bytes\n"
           << "longest code: " << table.codebook[longest].code.size() << " bits (symbol "
           << hex(longest) << ")\n"
           << "round trip: the message decodes to the passage\n"
           << "sending: the message exactly, with no line end after it (a line end is one more "
              "symbol and closes the gate)\n";
    if (untypable.empty()) {
        report << "typing: possible at a terminal; end it with Ctrl-D, not Enter\n";
    } else {
        report << "typing: not possible, the message holds " << untypable
               << ", which a terminal acts on; send it raw through a pipe or socket\n";
    }
    return {report.str(), guessable_warning(corpus_empty, passage, message)};
}

void warn(std::string_view warning) {
    if (!warning.empty()) std::cerr << "fano: warning: " << warning << '\n';
}

// Encodes for `encode`, warning when the challenge would not read it all.
std::string encode_message(const Fano& table, std::string_view plain) {
    std::string message = table.Encode(plain);
    if (message.size() > kMessageLimit) {
        warn("the message is " + std::to_string(message.size()) + " bytes; the challenge reads " +
             "only the first " + std::to_string(kMessageLimit));
    }
    return message;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Encode, decode and inspect the challenge's prefix code, and check a deployment."};
    app.require_subcommand(1);
    std::string corpus_path = "./corpus.txt";
    std::string passage_path = "./passage.txt";
    std::string format = "text";

    CLI::App* encode = app.add_subcommand("encode", "Encode standard input into a message");
    std::string encode_passage;
    encode
        ->add_option("--passage", encode_passage,
                     "Encode this passage file (one trailing line end dropped) instead")
        ->type_name("FILE");
    CLI::App* decode = app.add_subcommand("decode", "Decode a message on standard input");
    CLI::App* table = app.add_subcommand("table", "Print each symbol's count and code");
    table->add_option("--format", format, "Output format")
        ->check(CLI::IsMember({"text", "csv", "json", "dot"}))
        ->capture_default_str();
    CLI::App* check_command =
        app.add_subcommand("check", "Prove that the passage can be sent as a message");
    check_command->add_option("--passage", passage_path, "The passage, one line")
        ->type_name("FILE")
        ->capture_default_str();
    // Only the subcommands that use the code take a corpus.
    for (CLI::App* command : {encode, decode, table, check_command}) {
        command->add_option("--corpus", corpus_path, "Corpus the code is counted from")
            ->type_name("FILE")
            ->capture_default_str();
    }
    CLI::App* pow = app.add_subcommand("pow", "The service's proof of work");
    CLI::App* pow_solve = pow->add_subcommand("solve", "Print the solution line of a challenge");
    pow->require_subcommand(1);
    std::string pow_challenge;
    pow_solve->add_option("challenge", pow_challenge, "The challenge, fano-pow.D.X")->required();
    CLI::App* reply = app.add_subcommand(
        "reply", "Print what the challenge writes to a player: the prompt, and the flag if solved");
    std::string flag_path;
    reply
        ->add_option("--solved-with", flag_path,
                     "Print the reply to a right message: the prompt, then this flag file and a "
                     "line end (without it, only the prompt)")
        ->type_name("FLAG_FILE");
    CLI::App* flag = app.add_subcommand(
        "flag", "Print the flag players submit: the flag file less one trailing line feed");
    std::string submitted_path;
    flag->add_option("file", submitted_path, "The flag file")->type_name("FLAG_FILE")->required();

    CLI11_PARSE(app, argc, argv);
    try {
        if (pow_solve->parsed()) {
            const std::optional<std::string> solution = proof_of_work::solve(pow_challenge);
            if (!solution) throw Failure("not a proof-of-work challenge: " + pow_challenge);
            write_output(*solution + "\n");
            return 0;
        }
        if (reply->parsed()) {
            std::string text(challenge::kPrompt);
            if (!flag_path.empty()) text += std::string(read_file("flag", flag_path).view()) + "\n";
            write_output(text);
            return 0;
        }
        if (flag->parsed()) {
            write_output(load_flag(submitted_path));
            return 0;
        }
        const FileBytes corpus = read_file("corpus", corpus_path);
        const Fano codes(corpus.view());
        if (encode->parsed()) {
            if (encode_passage.empty()) {
                write_output(encode_message(codes, read_input().view()));
            } else {
                write_output(encode_message(codes, load_passage(encode_passage)));
            }
        }
        if (decode->parsed()) write_output(DecodeByTable(codes, read_input().view()));
        if (table->parsed()) {
            if (format == "csv") write_output(table_csv(codes));
            if (format == "json") write_output(table_json(codes));
            if (format == "dot") write_output(table_dot(codes));
            if (format == "text") write_output(table_text(codes));
        }
        if (check_command->parsed()) {
            const Verdict verdict = check(codes, corpus.view().empty(), load_passage(passage_path));
            write_output(verdict.report);
            warn(verdict.warning);
        }
    } catch (const Failure& failure) {
        std::cerr << "fano: " << failure.what() << '\n';
        return 1;
    }
    return 0;
}
