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
#include "teams/teams.h"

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
std::string flag_text(const std::string& path, const FileBytes& file) {
    const deployment::Flag flag = deployment::read_flag(file.view());
    if (!flag.problem.empty()) throw Failure("the flag in " + path + " " + flag.problem);
    return flag.text;
}

std::string load_flag(const std::string& path) { return flag_text(path, read_file("flag", path)); }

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

// Says why the tool stops; returns `status`.
int report(const Failure& failure, int status) {
    std::cerr << "fano: " << failure.what() << '\n';
    return status;
}

// --- teams -----------------------------------------------------------------

// A failure of `team-flag` or `gzctf-token`, whose status 1 says "invalid".
constexpr int kCheckUsageStatus = 2;

void check_name(const std::string& what, const std::string& name) {
    const std::string problem = teams::name_problem(name);
    if (!problem.empty()) throw Failure("the " + what + " " + problem);
}

teams::TeamKey load_team_key(const std::string& path) {
    teams::LoadedKey loaded = teams::load_key(path);
    if (!loaded.key) throw Failure(loaded.problem);
    return std::move(*loaded.key);
}

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\n\v\f\r") - first + 1);
}

// The team ids of the --teams file (one a line, white space around it
// dropped, blank lines skipped), then those of the arguments, each checked.
std::vector<std::string> team_ids(const std::string& teams_path,
                                  const std::vector<std::string>& arguments) {
    std::vector<std::string> ids;
    if (!teams_path.empty()) {
        const FileBytes file = read_file("team list", teams_path);
        std::string_view rest = file.view();
        for (std::size_t line = 1; !rest.empty(); ++line) {
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            const std::string_view id = trimmed(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
            if (id.empty()) continue;
            check_name("team id on line " + std::to_string(line) + " of " + teams_path,
                       std::string(id));
            ids.emplace_back(id);
        }
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        check_name("team id in argument " + std::to_string(i + 1), arguments[i]);
        ids.push_back(arguments[i]);
    }
    return ids;
}

struct TicketArgs {
    std::string key_path;
    std::string challenge{teams::kDefaultChallenge};
    std::string teams_path;
    std::vector<std::string> teams;
};

// One ticket a line, or nothing at all when any id or the key is bad.
std::string tickets(const TicketArgs& args) {
    check_name("challenge name", args.challenge);
    if (args.teams_path.empty() && args.teams.empty()) {
        throw Failure("no team ids: give TEAM arguments or --teams FILE");
    }
    const std::vector<std::string> ids = team_ids(args.teams_path, args.teams);
    const teams::TeamKey key = load_team_key(args.key_path);
    std::string out;
    for (const std::string& id : ids) out += teams::make_ticket(key, args.challenge, id) + "\n";
    return out;
}

struct TeamFlagArgs {
    std::string key_path;
    std::vector<std::string> flag_paths;
    std::string challenge{teams::kDefaultChallenge};
    std::string team;
    std::string check;
    // Whether TEAM or --check was given: an empty one is still asked for.
    bool minting = false;
    bool checking = false;
    bool regex = false;
};

// The longest line the batch check keeps: anything longer is no team flag
// of any base flag a scoreboard takes, and memory stays bounded.
constexpr std::size_t kMaxSubmittedLine = 64 * 1024;

// The next line of standard input, without its line feed, cut after
// kMaxSubmittedLine + 1 bytes; false at the end of the input.
bool next_line(std::string& line) {
    line.clear();
    int c;
    while ((c = getc_unlocked(stdin)) != EOF && c != '\n') {
        if (line.size() <= kMaxSubmittedLine) line.push_back(static_cast<char>(c));
    }
    if (std::ferror(stdin)) {
        throw Failure("cannot read standard input: " + std::string(std::strerror(errno)));
    }
    return c == '\n' || !line.empty();
}

teams::FlagVerdict verdict_of(const teams::TeamKey& key, const TeamFlagArgs& args,
                              const std::vector<std::string>& bases, std::string_view submitted) {
    return teams::check_team_flag(key, args.challenge, bases, trimmed(submitted));
}

std::string refusal_text(teams::Refusal refusal) {
    return std::string(teams::refusal_word(refusal));
}

// `--check -`: one verdict a line, each written as soon as it is known, so
// that a scoreboard adapter can ask and wait.
void check_batch(const teams::TeamKey& key, const TeamFlagArgs& args,
                 const std::vector<std::string>& bases) {
    std::string line;
    while (next_line(line)) {
        const teams::FlagVerdict verdict = line.size() > kMaxSubmittedLine
                                               ? teams::FlagVerdict{}
                                               : verdict_of(key, args, bases, line);
        write_output(verdict.refusal == teams::Refusal::kNone
                         ? "valid " + verdict.team + "\n"
                         : "invalid " + refusal_text(verdict.refusal) + "\n");
    }
}

// `team-flag`: a team's flag, the check of a submitted one, or the pattern.
// Returns the exit status.
int team_flag(const TeamFlagArgs& args) {
    check_name("challenge name", args.challenge);
    std::vector<std::string> bases;
    for (const std::string& path : args.flag_paths) bases.push_back(load_flag(path));
    if (args.regex) {
        if (bases.size() != 1) throw Failure("--regex takes one --flag");
        write_output(teams::team_flag_pattern(bases.front()) + "\n");
        return 0;
    }
    if (!args.minting && !args.checking) throw Failure("give a TEAM, --check or --regex");
    if (args.key_path.empty()) throw Failure("--team-key FILE is needed");
    if (args.minting) check_name("team id", args.team);
    const teams::TeamKey key = load_team_key(args.key_path);
    if (args.minting) {
        write_output(teams::make_team_flag(key, args.challenge, bases.front(), args.team) + "\n");
        return 0;
    }
    if (args.check == "-") {
        check_batch(key, args, bases);
        return 0;
    }
    // A valid flag prints its team alone, so that a script can take it as it is.
    const teams::FlagVerdict verdict = verdict_of(key, args, bases, args.check);
    if (verdict.refusal == teams::Refusal::kNone) {
        write_output(verdict.team + "\n");
        return 0;
    }
    write_output("invalid: " + refusal_text(verdict.refusal) + "\n");
    return 1;
}

// `gzctf-token`: the team a GZCTF team token names, or why it is refused.
int gzctf_token(const std::string& key_path, const std::string& token) {
    const teams::LoadedGzctfKey loaded = teams::load_gzctf_key(key_path);
    if (!loaded.key) throw Failure(loaded.problem);
    const teams::Admission admission = teams::check_gzctf_token(*loaded.key, token);
    if (admission.refusal != teams::Refusal::kNone) {
        write_output("invalid: " + refusal_text(admission.refusal) + "\n");
        return 1;
    }
    write_output(admission.team + "\n");
    return 0;
}

struct ReplyArgs {
    std::string flag_path;
    std::string key_path;
    std::string team;
    bool with_team = false;  // --team given, even empty
    std::string challenge{teams::kDefaultChallenge};
};

// What the challenge writes to a player: the prompt, and for a right message
// the flag file and a line end. With a team, the service sends the team's
// flag in the place of the flag's text and keeps what follows it.
std::string reply_text(const ReplyArgs& args) {
    std::string text(challenge::kPrompt);
    if (args.flag_path.empty()) return text;
    const FileBytes file = read_file("flag", args.flag_path);
    if (!args.with_team) return text + std::string(file.view()) + "\n";
    check_name("challenge name", args.challenge);
    check_name("team id", args.team);
    const std::string base = flag_text(args.flag_path, file);
    const teams::TeamKey key = load_team_key(args.key_path);
    return text + teams::make_team_flag(key, args.challenge, base, args.team) +
           std::string(file.view().substr(base.size())) + "\n";
}

void add_challenge_option(CLI::App* command, std::string& challenge) {
    command
        ->add_option("--challenge", challenge,
                     "The challenge's name, which tickets and team flags are bound to; "
                     "challenges that share a team key need different names")
        ->type_name("NAME")
        ->capture_default_str();
}

CLI::Option* add_team_key_option(CLI::App* command, std::string& path) {
    return command
        ->add_option("--team-key", path,
                     "The event's team key: a file of at least 32 random bytes "
                     "(head -c 32 /dev/urandom > FILE makes one)")
        ->type_name("FILE");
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
    ReplyArgs reply_args;
    CLI::Option* solved_with =
        reply
            ->add_option("--solved-with", reply_args.flag_path,
                         "Print the reply to a right message: the prompt, then this flag file and "
                         "a line end (without it, only the prompt)")
            ->type_name("FLAG_FILE");
    CLI::Option* reply_key = add_team_key_option(reply, reply_args.key_path);
    CLI::Option* reply_team =
        reply
            ->add_option("--team", reply_args.team,
                         "Print what this team gets through a ticketed service: its team flag in "
                         "the place of the flag's text")
            ->type_name("TEAM")
            ->needs(solved_with)
            ->needs(reply_key);
    add_challenge_option(reply, reply_args.challenge);
    CLI::App* flag = app.add_subcommand(
        "flag", "Print the flag players submit: the flag file less one trailing line feed");
    std::string submitted_path;
    flag->add_option("file", submitted_path, "The flag file")->type_name("FLAG_FILE")->required();

    CLI::App* ticket = app.add_subcommand(
        "ticket", "Print a ticket for each team: the --teams file's, then the arguments'");
    TicketArgs ticket_args;
    add_team_key_option(ticket, ticket_args.key_path)->required();
    add_challenge_option(ticket, ticket_args.challenge);
    ticket
        ->add_option("--teams", ticket_args.teams_path,
                     "A file of team ids, one a line (blank lines skipped)")
        ->type_name("FILE");
    ticket->add_option("team", ticket_args.teams, "Team ids (1 to 64 of A-Z a-z 0-9 _ - .)")
        ->type_name("TEAM");

    CLI::App* team_flag_command = app.add_subcommand(
        "team-flag", "Print a team's flag, check a submitted one, or print the pattern of all");
    TeamFlagArgs team_flag_args;
    add_team_key_option(team_flag_command, team_flag_args.key_path);
    team_flag_command
        ->add_option("--flag", team_flag_args.flag_paths,
                     "The base flag file; repeat it for a rotation's previous flags, after the "
                     "current one")
        ->type_name("FLAG_FILE")
        ->allow_extra_args(false)
        ->required();
    add_challenge_option(team_flag_command, team_flag_args.challenge);
    CLI::Option* team_option =
        team_flag_command
            ->add_option("team", team_flag_args.team, "Print this team's flag for the first --flag")
            ->type_name("TEAM");
    CLI::Option* check_option =
        team_flag_command
            ->add_option("--check", team_flag_args.check,
                         "Print the team a submitted flag names (status 0) or \"invalid: "
                         "REASON\" (status 1); - reads flags on standard input, one a line, and "
                         "writes one verdict a line")
            ->type_name("FLAG")
            ->excludes(team_option);
    team_flag_command
        ->add_flag("--regex", team_flag_args.regex,
                   "Print the Python re pattern that matches every team's flag for the --flag")
        ->excludes(team_option)
        ->excludes(check_option);

    CLI::App* gzctf = app.add_subcommand(
        "gzctf-token", "Print the team a GZCTF team token names, or why it is refused");
    std::string gzctf_key_path;
    std::string gzctf_token_text;
    gzctf
        ->add_option("--public-key", gzctf_key_path,
                     "The game's Ed25519 public key, in base64 as GZCTF shows it")
        ->type_name("FILE")
        ->required();
    gzctf->add_option("token", gzctf_token_text, "The token, TEAMID:SIGNATURE")
        ->type_name("TOKEN")
        ->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        const bool checking = team_flag_command->parsed() || gzctf->parsed();
        return status != 0 && checking ? kCheckUsageStatus : status;
    }
    reply_args.with_team = reply_team->count() > 0;
    team_flag_args.minting = team_option->count() > 0;
    team_flag_args.checking = check_option->count() > 0;
    try {
        if (team_flag_command->parsed()) return team_flag(team_flag_args);
        if (gzctf->parsed()) return gzctf_token(gzctf_key_path, gzctf_token_text);
    } catch (const Failure& failure) {
        return report(failure, kCheckUsageStatus);
    }
    try {
        if (pow_solve->parsed()) {
            const std::optional<std::string> solution = proof_of_work::solve(pow_challenge);
            if (!solution) throw Failure("not a proof-of-work challenge: " + pow_challenge);
            write_output(*solution + "\n");
            return 0;
        }
        if (reply->parsed()) {
            write_output(reply_text(reply_args));
            return 0;
        }
        if (ticket->parsed()) {
            write_output(tickets(ticket_args));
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
        return report(failure, 1);
    }
    return 0;
}
