// The listener's parts that need no sandbox and no network: how a peer is
// counted, how a sandbox's end is read, how log values are written (and read back by go-logfmt),
// the log's queue when its reader stalls, the figures' format, the runtime copies, and the lines
// the service says.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "fano/fano.h"
#include "process.h"
#include "random_corpus.h"
#include "server/digest.h"
#include "server/listener/labels.h"
#include "server/listener/lines.h"
#include "server/listener/metrics.h"
#include "server/listener/peer.h"
#include "server/listener/sandbox.h"
#include "server/listener/tcp_figures.h"
#include "server/listener/tickets.h"
#include "server/listener/turns.h"
#include "server/log.h"
#include "server/supervisor/runtime_dir.h"
#include "server/timer.h"
#include "teams/teams.h"

namespace {

struct PeerCase {
    const char* name;
    const char* address;
    unsigned prefix;
    const char* text;
    const char* key;
};

const PeerCase kPeers[] = {
    {"ipv4_counts_by_address", "127.0.0.2", 64, "127.0.0.2:4000", "127.0.0.2"},
    {"ipv6_counts_by_its_64", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64,
     "[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:4000", "2001:db8:1:2::/64"},
    {"ipv6_neighbours_share_a_key", "2001:db8:1:2::1", 64, "[2001:db8:1:2::1]:4000",
     "2001:db8:1:2::/64"},
    {"ipv6_prefix_48", "2001:db8:1:2::1", 48, "[2001:db8:1:2::1]:4000", "2001:db8:1::/48"},
    {"ipv6_prefix_inside_a_byte", "2001:db8:1:ffff::1", 60, "[2001:db8:1:ffff::1]:4000",
     "2001:db8:1:fff0::/60"},
    {"ipv6_whole_address", "2001:db8::7", 128, "[2001:db8::7]:4000", "2001:db8::7/128"},
    {"mapped_ipv4_stays_ipv6", "::ffff:10.0.0.1", 64, "[::ffff:10.0.0.1]:4000", "::/64"},
};

TEST(Peer, KeyAndText) {
    for (const PeerCase& row : kPeers) {
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(row.address), 4000);
        const server::Peer peer = server::describe(endpoint, row.prefix);
        EXPECT_EQ(peer.text, row.text) << row.name;
        EXPECT_EQ(peer.key, row.key) << row.name;
    }
}

int exited(int code) { return code << 8; }
int killed(int signal_number) { return signal_number; }

constexpr std::chrono::seconds kCpuLimit{5};
constexpr std::chrono::microseconds kUnderTheLimit{4'990'000};
constexpr std::chrono::microseconds kPastTheLimit{5'000'000};
constexpr char kFlagReply[] = "flag{x}\n";

struct EndCase {
    const char* name;
    int wait_status;
    std::chrono::microseconds cpu_used;
    std::chrono::milliseconds judged_for;
    const char* reply;
    server::Ending outcome;
};

// bubblewrap exits with its child's status, or 128 + N for signal N.
const EndCase kEnds[] = {
    {"flag_out_is_solved", exited(0), {}, {}, "flag{x}\n", server::Outcome::solved},
    {"nothing_after_the_prompt_is_answered", exited(0), {}, {}, "", server::Outcome::answered},
    {"another_reply_is_no_solve",
     exited(0),
     {},
     {},
     "read ./flag: permission denied\n",
     server::Outcome::sandbox_error},
    {"half_the_flag_is_no_solve", exited(0), {}, {}, "flag{", server::Outcome::sandbox_error},
    {"the_flag_with_more_is_no_solve",
     exited(0),
     {},
     {},
     "flag{x}\r\n",
     server::Outcome::sandbox_error},
    {"sigsys_is_a_forbidden_call",
     exited(128 + SIGSYS),
     {},
     {},
     "",
     server::Outcome::forbidden_syscall},
    {"sigxcpu_is_the_cpu_limit", exited(128 + SIGXCPU), {}, {}, "", server::Outcome::cpu_limit},
    {"sigkill_past_the_soft_limit_is_the_cpu_limit",
     exited(128 + SIGKILL),
     kPastTheLimit,
     {},
     "",
     server::Outcome::cpu_limit},
    {"sigkill_before_the_soft_limit_came_from_outside",
     exited(128 + SIGKILL),
     kUnderTheLimit,
     {},
     "",
     server::Outcome::killed},
    {"sigkill_a_judgement_past_the_soft_limit_is_the_cpu_limit",
     exited(128 + SIGKILL),
     {},
     kCpuLimit,
     "",
     server::Outcome::cpu_limit},
    {"sigkill_early_in_the_judgement_came_from_outside",
     exited(128 + SIGKILL),
     {},
     std::chrono::milliseconds(300),
     "",
     server::Outcome::killed},
    {"bubblewrap_killed_from_outside_is_killed",
     killed(SIGKILL),
     {},
     {},
     "",
     server::Outcome::killed},
    {"sigabrt_is_the_memory_limit",
     exited(128 + SIGABRT),
     {},
     {},
     "",
     server::Outcome::memory_limit},
    {"no_user_or_limits_is_a_sandbox_error",
     exited(126),
     {},
     {},
     "",
     server::Outcome::sandbox_error},
    {"another_exit_is_named", exited(3), {}, {}, "", {server::Outcome::exited, 3}},
    {"bubblewrap_killed_itself_is_named",
     killed(SIGSEGV),
     {},
     {},
     "",
     {server::Outcome::signalled, SIGSEGV}},
};

TEST(SandboxEnd, Outcome) {
    for (const EndCase& row : kEnds) {
        std::string detail;
        const server::SandboxEnd end{row.wait_status, row.cpu_used, row.judged_for, row.reply};
        const server::Ending ending = server::classify(end, kCpuLimit, kFlagReply, detail);
        EXPECT_EQ(server::text(ending), server::text(row.outcome)) << row.name;
        EXPECT_EQ(!detail.empty(), row.outcome == server::Outcome::sandbox_error) << row.name;
    }
}

struct WordCase {
    server::Ending ending;
    const char* word;
};

// The words operators' log queries and dashboards match: they never change
// with the code's names.
const WordCase kWords[] = {
    {server::Outcome::solved, "solved"},
    {server::Outcome::answered, "answered"},
    {server::Outcome::closed_early, "closed-early"},
    {server::Outcome::idle, "idle"},
    {server::Outcome::busy, "busy"},
    {server::Outcome::refused_per_peer, "refused-per-peer"},
    {server::Outcome::refused_pow_failures, "refused-pow-failures"},
    {server::Outcome::proxy_refused, "proxy-refused"},
    {server::Outcome::pow_failed, "pow-failed"},
    {server::Outcome::pow_timeout, "pow-timeout"},
    {server::Outcome::ticket_refused, "ticket-refused"},
    {server::Outcome::refused_per_team, "refused-per-team"},
    {server::Outcome::refused_ticket_failures, "refused-ticket-failures"},
    {server::Outcome::wall, "wall"},
    {server::Outcome::cpu_limit, "cpu-limit"},
    {server::Outcome::memory_limit, "memory-limit"},
    {server::Outcome::killed, "killed"},
    {server::Outcome::forbidden_syscall, "forbidden-syscall"},
    {server::Outcome::sandbox_error, "sandbox-error"},
    {server::Outcome::stopped, "stopped"},
    {{server::Outcome::exited, 0}, "exit-0"},
    {{server::Outcome::exited, 255}, "exit-255"},
    {{server::Outcome::signalled, SIGSEGV}, "signal-11"},
};

TEST(Labels, EveryOutcomeIsLoggedByItsWord) {
    std::set<server::Outcome> seen;
    for (const WordCase& row : kWords) {
        EXPECT_EQ(server::text(row.ending), row.word);
        seen.insert(row.ending.outcome);
    }
    EXPECT_EQ(seen.size(), std::size(server::kOutcomes)) << "an outcome without a row here";
}

TEST(Labels, EntriesAreLoggedByTheirWords) {
    EXPECT_EQ(server::text(server::Entry::players), "players");
    EXPECT_EQ(server::text(server::Entry::probe), "probe");
    EXPECT_EQ(std::size(server::kEntries), 2U) << "an entry without a check here";
}

// A reply that may hold the flag is told by its length and digest; none of
// its bytes reach the detail.
TEST(SandboxEnd, DetailHoldsNoReplyByte) {
    std::string detail;
    const server::SandboxEnd end{exited(0), {}, {}, "flag{x}\r\n"};
    server::classify(end, kCpuLimit, kFlagReply, detail);
    EXPECT_EQ(detail, "the reply is not the flag: 9 bytes, sha256 2f9deacdced3");
    EXPECT_EQ(detail.find("flag{"), std::string::npos);
}

// Known answers: the empty string, and a message of two blocks' padding.
TEST(Digest, Sha256KnownAnswers) {
    EXPECT_EQ(server::sha256_hex(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(server::sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(server::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(server::sha256_hex(std::string(1000, 'a')),
              "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
    EXPECT_EQ(server::describe_bytes("abc"), "3 bytes, sha256 ba7816bf8f01");
}

struct ValueCase {
    const char* name;
    std::string value;
    const char* written;
};

const ValueCase kValues[] = {
    {"plain_stays_bare", "refused", "refused"},
    {"empty_is_quoted", "", "\"\""},
    {"space_is_quoted", "no pipes", "\"no pipes\""},
    {"equals_is_quoted", "a=b", "\"a=b\""},
    {"quote_and_backslash_escaped", "say \"hi\\\"", "\"say \\\"hi\\\\\\\"\""},
    {"lone_backslash_is_quoted", "a\\b", "\"a\\\\b\""},
    {"line_end_cannot_start_a_line", "one\ntime=x outcome=solved",
     "\"one\\ntime=x outcome=solved\""},
    {"tab_and_carriage_return_short_escapes", "a\tb\r", "\"a\\tb\\r\""},
    {"other_control_bytes_and_delete_as_u00xx", std::string("\x00\x01\x1b\x1f\x7f", 5),
     "\"\\u0000\\u0001\\u001B\\u001F\\u007F\""},
    {"well_formed_utf8_stays_bare", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"well_formed_utf8_of_every_length_kept", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
     "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
    {"replacement_character_itself_kept", "\xef\xbf\xbd", "\xef\xbf\xbd"},
    {"stray_high_byte_as_u00xx", "caf\xe9", "\"caf\\u00E9\""},
    {"every_byte_of_a_cut_sequence_escaped", "\xe2\x82", "\"\\u00E2\\u0082\""},
    {"overlong_form_escaped", "\xc0\xaf", "\"\\u00C0\\u00AF\""},
    {"surrogate_escaped", "\xed\xa0\x80", "\"\\u00ED\\u00A0\\u0080\""},
    {"above_u10ffff_escaped", "\xf4\x90\x80\x80", "\"\\u00F4\\u0090\\u0080\\u0080\""},
    {"well_formed_after_ill_formed_kept", "\xff\xc3\xa9", "\"\\u00FF\xc3\xa9\""},
};

TEST(LogValue, Written) {
    for (const ValueCase& row : kValues) {
        EXPECT_EQ(server::logfmt_value(row.value), row.written) << row.name;
    }
}

// What a logfmt reader makes of a value's bytes: well-formed UTF-8 as it
// is, and each byte of ill-formed UTF-8 as the character of its number.
std::string as_read(std::string_view bytes) {
    std::string read;
    for (std::size_t at = 0; at < bytes.size();) {
        const CodePoint point = utf8_next(bytes.substr(at));
        if (point.value == 0xFFFD && point.length == 1) {
            append_utf8(read, static_cast<std::uint8_t>(bytes[at]));
        } else {
            read.append(bytes.substr(at, point.length));
        }
        at += point.length;
    }
    return read;
}

std::string hex(std::string_view bytes) {
    std::string text;
    char pair[3];
    for (const char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        text += pair;
    }
    return text;
}

// Each value as go-logfmt reads it back from a line "value=...", in hex;
// the checker's complaint when a line does not decode.
std::vector<std::string> read_back(const std::vector<std::string>& values, std::string& complaint) {
    const TempDir dir;
    std::string log;
    for (const std::string& value : values) log += "value=" + server::logfmt_value(value) + "\n";
    dir.write("log", log);
    const Outcome checked = run({LOGFMT_CHECK, (dir.path() / "log").string()}, dir.path());
    complaint = checked.err;
    std::vector<std::string> read;
    std::istringstream lines(checked.out);
    for (std::string line; std::getline(lines, line);) read.push_back(line);
    return read;
}

// Every value in `values` reads back as as_read() says, as one field.
void expect_read_back(const std::vector<std::string>& values) {
    std::string complaint;
    const std::vector<std::string> read = read_back(values, complaint);
    ASSERT_EQ(complaint, "");
    ASSERT_EQ(read.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(read[i], "value=" + hex(as_read(values[i])))
            << "the value " << hex(values[i]) << " written as " << server::logfmt_value(values[i]);
    }
}

TEST(LogValue, EveryByteReadsBackThroughGoLogfmt) {
    std::vector<std::string> values;
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        values.emplace_back(1, c);
        values.push_back(std::string("a ") + c + "=b");
    }
    expect_read_back(values);
}

// Bytes that matter to a logfmt writer, and UTF-8 of every length.
std::string random_value(std::mt19937_64& random) {
    static const std::string pieces[] = {
        "a",
        "Z",
        " ",
        "=",
        "\"",
        "\\",
        "\n",
        "\r",
        "\t",
        std::string(1, '\0'),
        "\x7f",
        "\xc3\xa9",
        "\xe2\x82\xac",
        "\xf0\x9f\x98\x80",
        "\xef\xbf\xbd",
        "\xed\xa0\x80",
        "\xc0",
        "\x80",
        "\xff",
        "\\u0041",
        "time=x outcome=solved",
    };
    std::string value;
    for (std::size_t count = random() % 12; count > 0; --count) {
        if (random() % 4 == 0) {
            value.push_back(static_cast<char>(random()));
        } else {
            value += pieces[random() % std::size(pieces)];
        }
    }
    return value;
}

TEST(LogValue, RandomValuesReadBackThroughGoLogfmt) {
    const std::uint64_t seed = test_seed();
    SCOPED_TRACE(replay_hint(seed));
    std::mt19937_64 random(seed);
    std::vector<std::string> values;
    for (int i = 0; i < 3000; ++i) values.push_back(random_value(random));
    expect_read_back(values);
}

std::string read_all(int fd) {
    std::string all;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        all.append(buffer, static_cast<std::size_t>(got));
    }
    return all;
}

// Fills a pipe until a write would block.
void fill(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, '#');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
}

// The dropped counts that "event=log-dropped lines=N" lines report, summed.
std::uint64_t reported_dropped(const std::string& log) {
    const std::string marker = "event=log-dropped lines=";
    std::uint64_t sum = 0;
    for (std::size_t at = log.find(marker); at != std::string::npos;
         at = log.find(marker, at + 1)) {
        sum += std::stoull(log.substr(at + marker.size()));
    }
    return sum;
}

TEST(LogWriter, NeverWaitsAndCountsWhatDidNotFit) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fill(ends[1]);  // a reader that has stalled
    std::string all;
    std::uint64_t dropped_of_ten = 0;
    std::uint64_t dropped = 0;
    std::thread reader;
    {
        server::LogWriter log(ends[1], 2);
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; ++i) log.write("line=" + std::to_string(i));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        dropped_of_ten = log.dropped();
        // The writer thread holds at most one batch, the queue two lines.
        EXPECT_GE(dropped_of_ten, 6U);
        // Once the reader reads again, a line fits again (bounded retries:
        // the queue drains as fast as the reader reads).
        reader = std::thread([&] { all = read_all(ends[0]); });
        for (int tries = 0; tries < 500; ++tries) {
            const std::uint64_t before = log.dropped();
            log.write("line=after");
            if (log.dropped() == before) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        dropped = log.dropped();
    }  // writes what waits
    close(ends[1]);
    reader.join();
    close(ends[0]);
    std::size_t kept = 0;
    std::size_t last = 0;
    for (int i = 0; i < 10; ++i) {
        const std::size_t at = all.find("line=" + std::to_string(i) + "\n");
        if (at == std::string::npos) continue;
        EXPECT_GT(at, last) << "in order";
        last = at;
        ++kept;
    }
    EXPECT_EQ(kept + dropped_of_ten, 10U);
    EXPECT_EQ(reported_dropped(all), dropped) << "every dropped line is counted in the log";
    EXPECT_NE(all.find("line=after\n"), std::string::npos);
}

// Two expiries already due fire in one turn of the loop, the earlier first;
// whatever the first does to the second timer must hold, though the
// second's expiry has already fired.
TEST(Timer, AnExpiryThatAlreadyFiredIsTakenBackByARearmOrACancel) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        bool rearm;  // else cancel
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"re-armed: only the new expiry", true, {"first", "second, re-armed"}},
        {"cancelled: nothing more", false, {"first"}},
    };
    for (const Case& c : cases) {
        asio::io_context io;
        server::Timer first(io);
        server::Timer second(io);
        std::vector<std::string> calls;
        second.arm(milliseconds(2), [&] { calls.push_back("second, stale"); });
        first.arm(milliseconds(1), [&] {
            calls.push_back("first");
            if (c.rearm) {
                second.arm(milliseconds(5), [&] { calls.push_back("second, re-armed"); });
            } else {
                second.cancel();
            }
        });
        std::this_thread::sleep_for(milliseconds(10));  // both due before the loop runs
        io.run();
        EXPECT_EQ(calls, c.calls) << c.name;
    }
}

// Pushes `script`'s messages in order ("a" for one of peer a's), places
// numbered from 1; returns the order of the places taken out in turn.
std::vector<std::uint64_t> served_in_turn(const std::vector<std::string>& script,
                                          const std::vector<std::uint64_t>& cancelled) {
    server::Turns turns;
    std::uint64_t place = 0;
    for (const std::string& peer : script) turns.push(peer, ++place);
    for (const std::uint64_t gone : cancelled) EXPECT_TRUE(turns.cancel(gone));
    std::vector<std::uint64_t> order;
    while (!turns.empty()) order.push_back(turns.pop());
    return order;
}

TEST(Turns, APeersFirstMessageGoesBeforeAnotherPeersNext) {
    struct Case {
        const char* name;
        std::vector<std::string> script;
        std::vector<std::uint64_t> cancelled;
        std::vector<std::uint64_t> order;
    };
    const Case cases[] = {
        {"one peer: in order", {"a", "a", "a"}, {}, {1, 2, 3}},
        {"a crowd's third waits for the newcomers", {"a", "a", "a", "b", "c"}, {}, {1, 4, 5, 2, 3}},
        {"turns alternate", {"a", "b", "a", "b"}, {}, {1, 2, 3, 4}},
        {"a cancelled message gives up its place", {"a", "a", "b"}, {1}, {2, 3}},
        {"a peer whose only message is cancelled leaves the round",
         {"a", "b", "a", "c"},
         {2},
         {1, 4, 3}},
    };
    for (const Case& c : cases) EXPECT_EQ(served_in_turn(c.script, c.cancelled), c.order) << c.name;
}

// With tickets a message takes turns as its team's: a team sending from
// many addresses is one peer, teams behind one address are several, and a
// team id that reads like an address is still not that address.
TEST(Turns, TicketedMessagesTakeTurnsByTeam) {
    struct Message {
        std::string address;
        std::string team;  // empty: no ticket
    };
    struct Case {
        const char* name;
        std::vector<Message> script;
        std::vector<std::uint64_t> order;
    };
    const Case cases[] = {
        {"a team from three addresses is one peer",
         {{"10.0.0.1", "red"}, {"10.0.0.2", "red"}, {"10.0.0.3", "red"}, {"10.0.0.4", "blue"}},
         {1, 4, 2, 3}},
        {"two teams behind one address alternate",
         {{"10.0.0.1", "red"}, {"10.0.0.1", "red"}, {"10.0.0.1", "blue"}},
         {1, 3, 2}},
        {"a team named like an address is not that address",
         {{"10.0.0.9", "10.0.0.1"}, {"10.0.0.9", "10.0.0.1"}, {"10.0.0.1", ""}},
         {1, 3, 2}},
        {"without tickets, by address",
         {{"10.0.0.1", ""}, {"10.0.0.1", ""}, {"10.0.0.2", ""}},
         {1, 3, 2}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> keys;
        for (const Message& message : c.script)
            keys.push_back(server::turn_key(message.address, message.team));
        EXPECT_EQ(served_in_turn(keys, {}), c.order) << c.name;
    }
    server::Turns turns;
    turns.push(server::turn_key("10.0.0.1", "red"), 1);
    EXPECT_EQ(turns.ahead_of_next(server::turn_key("10.0.0.2", "red"), 10), 1U)
        << "the team's own message is ahead of its next, from any address";
    EXPECT_EQ(turns.ahead_of_next(server::turn_key("10.0.0.1", "blue"), 10), 1U)
        << "another team behind the same address goes in the first round";
    EXPECT_EQ(turns.ahead_of_next("10.0.0.1", 10), 1U);
}

// The estimate admission relies on, against the true place found by
// serving: never less, and never more by as many as the waiting peers.
TEST(Turns, WhatIsServedBeforeANewMessageIsBoundedByTheEstimate) {
    constexpr std::size_t kOthers = 6;  // a to f
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    for (int round = 0; round < 300; ++round) {
        server::Turns turns;
        std::uint64_t place = 0;
        const int pushes = std::uniform_int_distribution<int>(0, 40)(random);
        for (int i = 0; i < pushes; ++i) {
            const std::string peer(1, static_cast<char>('a' + random() % 6));
            turns.push(peer, ++place);
            // Now and then one is served, so that the round starts anywhere.
            if (random() % 4 == 0) turns.pop();
        }
        const std::string newcomer(1, static_cast<char>('a' + random() % 7));
        const std::size_t estimate = turns.ahead_of_next(newcomer, 1000);
        turns.push(newcomer, ++place);
        std::size_t ahead = 0;
        while (turns.pop() != place) ++ahead;
        EXPECT_GE(estimate, ahead) << "seed " << seed;
        EXPECT_LE(estimate, ahead + kOthers) << "seed " << seed;
        EXPECT_EQ(turns.ahead_of_next(newcomer, 2),
                  std::min<std::size_t>(2, turns.ahead_of_next(newcomer, 1000)))
            << "seed " << seed;
    }
}

// The end gives the writer a deadline: a reader that never reads again
// must not hold the stop, and what could not be written is counted.
TEST(LogWriter, TheEndWaitsForAStalledReaderOnlyUntilItsDeadline) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    fill(ends[1]);
    std::uint64_t dropped = 0;
    {
        server::LogWriter log(ends[1]);
        for (int i = 0; i < 10; ++i) log.write("line=" + std::to_string(i));
        EXPECT_FALSE(log.finish(std::chrono::milliseconds(100)));
        log.write("line=late");
        dropped = log.dropped();
    }  // the writer is left behind, still stuck in its write
    EXPECT_GE(dropped, 1U) << "at least the line after the end";
    // The reader reads again: the writer finishes its write and says how
    // many lines were lost, in a last line.
    std::string all;
    const auto reported = [&all] {
        const std::size_t at = all.find("event=log-dropped");
        return at != std::string::npos && all.find('\n', at) != std::string::npos;
    };
    for (int reads = 0; reads < 1000 && !reported(); ++reads) {
        pollfd readable{ends[0], POLLIN, 0};
        if (poll(&readable, 1, 5000) != 1) break;
        char buffer[65536];
        const ssize_t got = read(ends[0], buffer, sizeof buffer);
        if (got <= 0) break;
        all.append(buffer, static_cast<std::size_t>(got));
    }
    close(ends[0]);
    close(ends[1]);
    std::size_t written = 0;
    for (int i = 0; i < 10; ++i)
        written += all.find("line=" + std::to_string(i) + "\n") != std::string::npos;
    EXPECT_EQ(written + dropped, 11U) << "each line written or counted";
    EXPECT_EQ(reported_dropped(all), dropped);
}

TEST(LogWriter, TheEndWritesEverythingForAReaderThatReads) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string all;
    std::thread reader([&] { all = read_all(ends[0]); });
    {
        server::LogWriter log(ends[1]);
        for (int i = 0; i < 1000; ++i) log.write("line=" + std::to_string(i));
        EXPECT_TRUE(log.finish(std::chrono::seconds(30)));
        EXPECT_EQ(log.dropped(), 0U);
    }
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_NE(all.find("line=999\n"), std::string::npos);
}

TEST(Figures, HistogramBucketsAreCumulative) {
    server::Metrics metrics;
    metrics.observe_prompt(0.0004);
    metrics.observe_prompt(0.003);
    metrics.observe_prompt(30);
    metrics.count(server::Entry::players, server::Outcome::solved);
    metrics.count(server::Entry::players, server::Outcome::solved);
    metrics.count(server::Entry::probe, server::Outcome::solved);
    const std::string text = metrics.render({});
    EXPECT_NE(text.find("fano_prompt_seconds_bucket{le=\"0.0005\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("fano_prompt_seconds_bucket{le=\"0.005\"} 2\n"), std::string::npos);
    EXPECT_NE(text.find("fano_prompt_seconds_bucket{le=\"2.5\"} 2\n"), std::string::npos);
    EXPECT_NE(text.find("fano_prompt_seconds_bucket{le=\"+Inf\"} 3\n"), std::string::npos);
    EXPECT_NE(text.find("fano_prompt_seconds_count 3\n"), std::string::npos);
    EXPECT_NE(text.find("fano_sessions_total{listener=\"players\",outcome=\"solved\"} 2\n"),
              std::string::npos);
    EXPECT_NE(text.find("fano_sessions_total{listener=\"probe\",outcome=\"solved\"} 1\n"),
              std::string::npos);
}

TEST(Figures, ARefusedFlagIsCountedAndShownWhileMounted) {
    server::Metrics metrics;
    metrics.count_flag_refused();
    metrics.count_flag_refused();
    server::Gauges now;
    now.flag_refused = true;
    const std::string refused = metrics.render(now);
    EXPECT_NE(refused.find("\nfano_flag_refused_total 2\n"), std::string::npos);
    EXPECT_NE(refused.find("\nfano_flag_mounted_refused 1\n"), std::string::npos);
    EXPECT_NE(metrics.render({}).find("\nfano_flag_mounted_refused 0\n"), std::string::npos);
}

struct NetstatCase {
    const char* name;
    const char* text;
    std::optional<server::ListenCounters> counters;
};

const NetstatCase kNetstats[] = {
    {"both counters after others",
     "TcpExt: SyncookiesSent ListenOverflows ListenDrops TCPHPHits\n"
     "TcpExt: 0 17 19 4\nIpExt: InNoRoutes\nIpExt: 0\n",
     server::ListenCounters{17, 19}},
    {"another section first",
     "IpExt: ListenOverflows ListenDrops\nIpExt: 1 2\n"
     "TcpExt: ListenDrops ListenOverflows\nTcpExt: 5 3\n",
     server::ListenCounters{3, 5}},
    {"counters past 32 bits",
     "TcpExt: ListenOverflows ListenDrops\nTcpExt: 4294967296 18446744073709551615\n",
     server::ListenCounters{4294967296ULL, 18446744073709551615ULL}},
    {"no values line", "TcpExt: ListenOverflows ListenDrops\n", std::nullopt},
    {"fewer values than names", "TcpExt: ListenOverflows ListenDrops\nTcpExt: 1\n", std::nullopt},
    {"a counter missing", "TcpExt: ListenOverflows\nTcpExt: 1\n", std::nullopt},
    {"a value not a number", "TcpExt: ListenOverflows ListenDrops\nTcpExt: x 1\n", std::nullopt},
    {"empty", "", std::nullopt},
};

TEST(TcpFigures, ListenCountersFromNetstat) {
    for (const NetstatCase& test : kNetstats) {
        SCOPED_TRACE(test.name);
        const auto counters = server::parse_listen_counters(test.text);
        ASSERT_EQ(counters.has_value(), test.counters.has_value());
        if (!counters) continue;
        EXPECT_EQ(counters->overflows, test.counters->overflows);
        EXPECT_EQ(counters->drops, test.counters->drops);
    }
}

TEST(TcpFigures, TheKernelsNetstatIsReadFromAnOpenDescriptorAgain) {
    const int fd = open("/proc/net/netstat", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto first = server::read_listen_counters(fd);
    const auto again = server::read_listen_counters(fd);
    close(fd);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(again.has_value());
    EXPECT_GE(again->overflows, first->overflows);
    EXPECT_LE(first->overflows, first->drops);
}

// A TCP socket that listens on a free loopback port, with `backlog`.
int listening_socket(int backlog, sockaddr_in& address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return fd;
}

int connected_to(const sockaddr_in& address) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(TcpFigures, AcceptQueueAndHandshakeFromTheKernel) {
    sockaddr_in address{};
    const int listening = listening_socket(8, address);
    ASSERT_GE(listening, 0);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(connected_to(address));
    const auto queue = server::accept_queue(listening);
    ASSERT_TRUE(queue.has_value());
    EXPECT_EQ(queue->depth, 3U);
    EXPECT_EQ(queue->limit, 8U);
    // A connection that waited in the queue: its handshake is that long ago.
    constexpr std::chrono::milliseconds kWaited{120};
    std::this_thread::sleep_for(kWaited);
    const int accepted = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    const auto since = server::since_last_ack(accepted);
    ASSERT_TRUE(since.has_value());
    // The kernel counts in jiffies: up to 10 ms short at HZ=100.
    EXPECT_GE(*since, kWaited - std::chrono::milliseconds(10));
    EXPECT_EQ(server::accept_queue(listening)->depth, 2U);
    EXPECT_FALSE(server::accept_queue(accepted).has_value()) << "not a listening socket";
    EXPECT_FALSE(server::since_last_ack(listening).has_value()) << "not a connection";
    for (const int fd : clients) close(fd);
    close(accepted);
    close(listening);
}

TEST(Figures, RecentPeakHoldsAPeakForOneWindowAtLeastAndTwoAtMost) {
    using server::RecentPeak;
    const RecentPeak::Clock::time_point start{RecentPeak::kWindow * 1000};
    RecentPeak peak;
    EXPECT_EQ(peak.value(start), 0U) << "nothing noted";
    peak.note(9, start);
    peak.note(4, start + std::chrono::seconds(1));
    EXPECT_EQ(peak.value(start + std::chrono::seconds(2)), 9U);
    EXPECT_EQ(peak.value(start + RecentPeak::kWindow + std::chrono::seconds(14)), 9U);
    EXPECT_EQ(peak.value(start + 2 * RecentPeak::kWindow), 0U);
    // A smaller value in the next window does not hide the last one's peak.
    peak.note(2, start + RecentPeak::kWindow);
    EXPECT_EQ(peak.value(start + RecentPeak::kWindow), 9U);
    EXPECT_EQ(peak.value(start + 2 * RecentPeak::kWindow), 2U);
    peak.note(1, start + 5 * RecentPeak::kWindow);
    EXPECT_EQ(peak.value(start + 5 * RecentPeak::kWindow), 1U) << "old peaks are forgotten";
}

TEST(Figures, AcceptQueuesAreShownPerListeningSocket) {
    server::Metrics metrics;
    metrics.observe_prompt_from_handshake(0.3);
    server::Gauges now;
    now.listening = {{"players", "127.0.0.1:1337", {3, 4096}, 20},
                     {"probe", "127.0.0.1:1338", {0, 16}, 1}};
    now.listen_counters = server::ListenCounters{5, 7};
    now.metrics_refused = 2;
    const std::string text = metrics.render(now);
    for (const char* line :
         {"fano_accept_queue_depth{listener=\"players\",address=\"127.0.0.1:1337\"} 3\n",
          "fano_accept_queue_limit{listener=\"players\",address=\"127.0.0.1:1337\"} 4096\n",
          "fano_accept_queue_peak{listener=\"players\",address=\"127.0.0.1:1337\"} 20\n",
          "fano_accept_queue_limit{listener=\"probe\",address=\"127.0.0.1:1338\"} 16\n",
          "\nfano_listen_overflows_total 5\n", "\nfano_listen_drops_total 7\n",
          "\nfano_metrics_connections_refused_total 2\n",
          "fano_prompt_from_handshake_seconds_bucket{le=\"0.25\"} 0\n",
          "fano_prompt_from_handshake_seconds_bucket{le=\"0.5\"} 1\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(metrics.render({}).find("fano_listen_overflows_total"), std::string::npos)
        << "no counter when netstat could not be read";
}

struct CopiesCase {
    const char* name;
    server::Ownership owner;
    mode_t flag_mode;  // of a copy installed as 0640
};

// Someone who swapped the runtime directory for one of their own could
// leave a temporary file there, held open: the flag must never go into it.
// Started without root, no group shares the copies.
TEST(RuntimeCopies, AFileLeftInTheWayIsReplacedNeverWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "the copies are handed to root";
    const CopiesCase cases[] = {
        {"root's, the group reads", {0, getgid(), true}, 0640},
        {"a user's alone", {65534, 65534, false}, 0600},
    };
    for (const CopiesCase& c : cases) {
        char parent[] = "/tmp/runtime-dir-test-XXXXXX";
        ASSERT_NE(mkdtemp(parent), nullptr) << c.name;
        std::string error;
        std::optional<server::RuntimeDir> dir = server::RuntimeDir::make(parent, 1, c.owner, error);
        ASSERT_TRUE(dir) << c.name << ": " << error;
        const int planted = open(dir->at("flag.new").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(planted, 0) << c.name;
        ASSERT_TRUE(dir->install("flag", "flag{secret}\n", 0640, error)) << c.name << ": " << error;
        char got[64];
        EXPECT_EQ(pread(planted, got, sizeof got, 0), 0)
            << c.name << ": nothing was written into it";
        close(planted);
        struct stat copy {};
        ASSERT_EQ(stat(dir->at("flag").c_str(), &copy), 0) << c.name;
        EXPECT_EQ(copy.st_mode & 07777, c.flag_mode) << c.name;
        EXPECT_EQ(copy.st_uid, c.owner.uid) << c.name;
        struct stat top {};
        ASSERT_EQ(stat(dir->path().c_str(), &top), 0) << c.name;
        EXPECT_EQ(top.st_mode & 07777, c.owner.group_reads ? 0750U : 0700U) << c.name;
        dir.reset();
        std::filesystem::remove_all(parent);
    }
}

struct TooSlowCase {
    const char* name;
    std::chrono::milliseconds allowed;
    const char* line;
};

TEST(Lines, TooSlowSaysTheTimeAllowedAsAPlayerReadsIt) {
    const TooSlowCase cases[] = {
        {"whole seconds", std::chrono::milliseconds(13000),
         "proof of work: too slow: 13 s allowed\n"},
        {"a fraction", std::chrono::milliseconds(1500), "proof of work: too slow: 1.5 s allowed\n"},
        {"the default at difficulty 1", std::chrono::milliseconds(10030),
         "proof of work: too slow: 10.03 s allowed\n"},
        {"the default at the most", std::chrono::milliseconds(40000),
         "proof of work: too slow: 40 s allowed\n"},
    };
    for (const TooSlowCase& c : cases) {
        EXPECT_EQ(server::proof_of_work_too_slow(c.allowed), c.line) << c.name;
    }
}

}  // namespace

// The log's and the figures' reasons for a refused ticket are the library's
// words for its refusals, and "late".
TEST(TicketRefusals, AreTheLibrarysWords) {
    EXPECT_EQ(text(server::TicketRefusal::malformed),
              teams::refusal_word(teams::Refusal::kMalformed));
    EXPECT_EQ(text(server::TicketRefusal::over_long),
              teams::refusal_word(teams::Refusal::kOverLong));
    EXPECT_EQ(text(server::TicketRefusal::forged), teams::refusal_word(teams::Refusal::kForged));
    EXPECT_EQ(text(server::TicketRefusal::late), "late");
}

// What a team is sent of a judged reply: on a solve the team's flag and
// what followed the base flag; otherwise the reply as it came, unless it
// holds the base flag served now or the one before.
TEST(TeamReplies, ASolveGetsTheTeamsFlagAndNoOtherReplyABaseFlag) {
    const std::vector<std::uint8_t> bytes(teams::kMinKeyBytes, 7);
    const teams::TeamKey key(bytes);
    server::Tickets tickets(&key, nullptr, "fano");
    tickets.serve_flag("flag{old}\n");
    tickets.serve_flag("flag{new}");
    const std::string team_old = teams::make_team_flag(key, "fano", "flag{old}", "red");
    const std::string team_new = teams::make_team_flag(key, "fano", "flag{new}", "red");
    struct Case {
        const char* name;
        server::Ending ending;
        std::string reply;
        std::string sent;
        bool withheld;
    };
    const Case cases[] = {
        {"a solve with the file's own line end", server::Outcome::solved, "flag{old}\n\n",
         team_old + "\n\n", false},
        {"a solve without one", server::Outcome::solved, "flag{new}\n", team_new + "\n", false},
        {"a wrong answer goes as it came", server::Outcome::sandbox_error, "nope\n", "nope\n",
         false},
        {"nothing", server::Outcome::answered, "", "", false},
        {"the new flag judged against the old", server::Outcome::sandbox_error, "flag{new}\n", "",
         true},
        {"the old flag inside other bytes", server::Outcome::exited, "x flag{old} y", "", true},
    };
    for (const Case& c : cases) {
        const server::Tickets::Reply reply = tickets.reply_for(c.ending, c.reply, "red");
        EXPECT_EQ(reply.bytes, c.sent) << c.name;
        EXPECT_EQ(reply.withheld, c.withheld) << c.name;
    }
    tickets.serve_flag("flag{third}");
    EXPECT_FALSE(tickets.reply_for(server::Outcome::exited, "flag{old}", "red").withheld)
        << "two rotations ago is no longer known";
}
