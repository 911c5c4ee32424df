// The listener's pool against a fake spawner on a socketpair: a spawner
// that is slow to read costs nothing, one that goes (in the middle of a
// take, or with judgements in flight) costs the listener nothing either,
// and every waiting player hears once.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "file_bytes.h"
#include "server/channel.h"
#include "server/listener/sandbox_pool.h"

namespace {

using namespace std::chrono_literals;
using server::Outcome;
using server::Received;
using server::SandboxPool;

const std::string kFlagReply = "flag{pool}\n";

// The spawner's end: it reads asks when told to and answers as told.
struct FakeSpawner {
    int socket = -1;
    std::uint64_t next_id = 1;
    // The challenges' ends it keeps: their output (to write a reply) by id.
    std::vector<int> outputs;
    std::vector<int> held;

    ~FakeSpawner() { close_all(); }

    void close_all() {
        for (const int fd : outputs) {
            if (fd >= 0) close(fd);
        }
        for (const int fd : held) close(fd);
        outputs.clear();
        held.clear();
        if (socket >= 0) close(socket);
        socket = -1;
    }

    // Every ask that waits now.
    std::vector<spawner::Ask> read_asks() {
        std::vector<spawner::Ask> asks;
        for (;;) {
            spawner::Ask ask{};
            if (server::receive_record(socket, ask) != Received::record) return asks;
            asks.push_back(ask);
        }
    }

    // A sandbox for `place`: its standard input, output and error are
    // pipes whose other ends stay here.
    void grant(std::uint64_t place) {
        int input[2], output[2], errors[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(errors, O_CLOEXEC), 0);
        spawner::Tell tell = spawner::tell_of(spawner::TellKind::granted, place, next_id++);
        const int theirs[3] = {input[1], output[0], errors[0]};
        ASSERT_EQ(server::send_record(socket, tell, theirs), server::Sent::sent);
        for (const int fd : theirs) close(fd);
        held.push_back(input[0]);
        held.push_back(errors[1]);
        outputs.push_back(output[1]);
    }

    // The challenge of the `index`th grant wrote `reply` and exited 0.
    void exit_with(std::size_t index, const std::string& reply) {
        ASSERT_TRUE(write_all(outputs[index], reply));
        close(outputs[index]);
        outputs[index] = -1;
        spawner::Tell tell = spawner::tell_of(spawner::TellKind::ended, 0, index + 1);
        tell.cpu_us = 1000;
        ASSERT_EQ(server::send_record(socket, tell), server::Sent::sent);
    }
};

// A pool whose spawner is a FakeSpawner, with the log's lines kept.
struct Fixture {
    asio::io_context io;
    FakeSpawner spawner;
    std::vector<std::string> log;
    std::unique_ptr<SandboxPool> pool;

    explicit Fixture(SandboxPool::Limits limits) {
        pool = std::make_unique<SandboxPool>(
            io, limits, 5s, [this](const std::string& fields) { log.push_back(fields); });
        pool->set_flag_reply(kFlagReply);
        connect();
    }

    // A new spawner, on a socket whose listener end holds only a few asks.
    void connect() {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        const int small = 1;
        setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
        spawner.close_all();
        spawner.socket = ends[1];
        pool->connect(ends[0]);
    }

    // Grants every sandbox asked for so far: how many.
    std::size_t grant_asked() {
        io.poll();
        const std::vector<spawner::Ask> asks = spawner.read_asks();
        for (const spawner::Ask& ask : asks) spawner.grant(ask.value);
        return asks.size();
    }

    std::size_t lines_with(const std::string& part) const {
        std::size_t count = 0;
        for (const std::string& line : log) count += line.find(part) != std::string::npos;
        return count;
    }
};

SandboxPool::Limits limits(std::size_t most, std::chrono::milliseconds patience = 60s) {
    SandboxPool::Limits limits;
    limits.warm = 0;
    limits.most = most;
    limits.patience = patience;
    return limits;
}

// What each player's request got: a sandbox, a refusal (nullptr), or
// nothing yet.
struct Players {
    std::vector<std::shared_ptr<server::Sandbox>> sandboxes;
    std::vector<int> calls;

    // `count` players of their own peer each; true when every one was
    // taken into the queue.
    bool request(SandboxPool& pool, std::size_t count) {
        bool all = true;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = calls.size();
            calls.push_back(0);
            sandboxes.emplace_back();
            std::uint64_t place = 0;
            all = pool.request(
                      "peer-" + std::to_string(at),
                      [this, at](std::shared_ptr<server::Sandbox> sandbox) {
                          ++calls[at];
                          sandboxes[at] = std::move(sandbox);
                      },
                      place) &&
                  all;
        }
        return all;
    }
    std::size_t granted() const {
        std::size_t count = 0;
        for (const auto& sandbox : sandboxes) count += sandbox != nullptr;
        return count;
    }
    bool each_called_once() const {
        for (const int count : calls) {
            if (count != 1) return false;
        }
        return true;
    }
};

// A spawner that does not read for a while holds up nothing: every ask
// waits in the listener's outbox, none is refused, and once it reads it
// gets every one in order and can grant them all.
TEST(SandboxPool, ASpawnerThatReadsLateGetsEveryAskAndNoPlayerIsRefused) {
    constexpr std::size_t kPlayers = 200;
    Fixture fixture(limits(kPlayers));
    Players players;
    ASSERT_TRUE(players.request(*fixture.pool, kPlayers));
    for (int turn = 0; turn < 20; ++turn) fixture.io.poll();
    EXPECT_FALSE(fixture.pool->broken()) << "a full socket is not a spawner gone";
    EXPECT_EQ(players.granted(), 0U);
    for (const int count : players.calls) EXPECT_EQ(count, 0) << "nobody refused while it waits";

    // It reads and grants as it goes, as a spawner does.
    std::vector<std::uint64_t> places;
    for (int turn = 0; turn < 10000 && players.granted() < kPlayers; ++turn) {
        for (const spawner::Ask& ask : fixture.spawner.read_asks()) {
            EXPECT_EQ(ask.kind, spawner::AskKind::sandbox);
            places.push_back(ask.value);
            fixture.spawner.grant(ask.value);
            fixture.io.poll();
        }
        fixture.io.poll();
    }
    ASSERT_EQ(places.size(), kPlayers);
    for (std::size_t i = 0; i < places.size(); ++i) EXPECT_EQ(places[i], i + 1) << "in order";
    EXPECT_EQ(players.granted(), kPlayers);
    EXPECT_TRUE(players.each_called_once());
    EXPECT_EQ(fixture.lines_with("spawner-lost"), 0U);
}

// A spawner that leaves the asks unread past the patience is gone: said
// once, with why, and every waiting player hears (refused) once.
TEST(SandboxPool, ASpawnerThatNeverReadsIsGoneAfterThePatience) {
    Fixture fixture(limits(100, 20ms));
    Players players;
    ASSERT_TRUE(players.request(*fixture.pool, 100));
    for (int turn = 0; turn < 200 && !fixture.pool->broken(); ++turn) fixture.io.run_for(5ms);
    EXPECT_TRUE(fixture.pool->broken());
    // The link goes down at once and its loss is told from the event loop,
    // which a turn that ended just then has not run yet.
    fixture.io.poll();
    EXPECT_EQ(fixture.lines_with("event=spawner-lost"), 1U);
    EXPECT_EQ(fixture.lines_with("asks unread for more than 20 ms"), 1U);
    EXPECT_TRUE(players.each_called_once());
    EXPECT_EQ(players.granted(), 0U);
}

// The spawner grants and then is gone before the next ask can go: the ask
// fails in the middle of taking the grants, and the listener finishes the
// take with the link whole, then deals with the loss once.
TEST(SandboxPool, ASpawnerGoneInTheMiddleOfATakeIsLostOnceAndReplaced) {
    Fixture fixture(limits(2));
    Players players;
    ASSERT_TRUE(players.request(*fixture.pool, 4));
    ASSERT_EQ(fixture.grant_asked(), 2U);
    close(fixture.spawner.socket);
    fixture.spawner.socket = -1;
    for (int turn = 0; turn < 20; ++turn) fixture.io.poll();

    EXPECT_TRUE(players.each_called_once());
    EXPECT_GE(players.granted(), 1U) << "a grant taken before the loss still counts";
    EXPECT_EQ(fixture.lines_with("event=spawner-lost"), 1U);
    EXPECT_TRUE(fixture.pool->broken());

    // A new spawner: served again.
    fixture.connect();
    Players later;
    ASSERT_TRUE(later.request(*fixture.pool, 1));
    ASSERT_EQ(fixture.grant_asked(), 1U);
    for (int turn = 0; turn < 20 && later.granted() == 0; ++turn) fixture.io.poll();
    EXPECT_EQ(later.granted(), 1U);
}

// A spawner killed with judgements in flight: the challenges die with it.
// One had written the whole flag (solved: the player has it), one part of
// it and one nothing (a sandbox error the player is told of, not a kill).
TEST(SandboxPool, JudgementsInFlightWhenTheSpawnerIsKilledAreToldApartFromAKill) {
    Fixture fixture(limits(3));
    Players players;
    ASSERT_TRUE(players.request(*fixture.pool, 3));
    ASSERT_EQ(fixture.grant_asked(), 3U);
    for (int turn = 0; turn < 20 && players.granted() < 3; ++turn) fixture.io.poll();
    ASSERT_EQ(players.granted(), 3U);

    std::vector<server::Verdict> verdicts(3);
    std::vector<int> reported(3, 0);
    for (std::size_t i = 0; i < 3; ++i) {
        players.sandboxes[i]->judge(
            "message", [](std::string_view) {},
            [&verdicts, &reported, i](const server::Verdict& verdict) {
                verdicts[i] = verdict;
                ++reported[i];
            });
    }
    // Grants come in the order of the places, and so of the outputs.
    ASSERT_TRUE(write_all(fixture.spawner.outputs[0], kFlagReply));
    ASSERT_TRUE(write_all(fixture.spawner.outputs[1], kFlagReply.substr(0, 4)));
    for (int turn = 0; turn < 20; ++turn) fixture.io.poll();
    fixture.spawner.close_all();  // killed: its socket and its challenges
    for (int turn = 0; turn < 100 && (reported[0] + reported[1] + reported[2]) < 3; ++turn)
        fixture.io.run_for(1ms);

    EXPECT_EQ(reported, std::vector<int>({1, 1, 1}));
    EXPECT_EQ(verdicts[0].ending, Outcome::solved);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(verdicts[i].ending, Outcome::sandbox_error) << i;
        EXPECT_TRUE(verdicts[i].spawner_lost) << i;
    }
    EXPECT_EQ(verdicts[2].reply, "");
    EXPECT_EQ(fixture.lines_with("event=spawner-lost"), 1U);
}

// The challenge reads the flag file as it solves, and the listener hears
// of a new flag a moment after the file changed: a run granted before a
// rotation and judged across it writes the new flag, one that read the
// file just before the change the old one. Each is a solve (the flag went
// out whole); a flag never served is not.
TEST(SandboxPool, ARunJudgedAcrossARotationIsSolvedWhicheverFlagItWrote) {
    const std::string rotated = "flag{rotated}\n";
    const struct {
        const char* name;
        std::string reply;
        Outcome ending;
    } cases[] = {
        {"the flag served now", rotated, Outcome::solved},
        {"the flag served before", kFlagReply, Outcome::solved},
        {"a flag never served", "flag{other}\n", Outcome::sandbox_error},
    };
    constexpr std::size_t kCases = std::size(cases);
    Fixture fixture(limits(kCases));
    Players players;
    ASSERT_TRUE(players.request(*fixture.pool, kCases));
    ASSERT_EQ(fixture.grant_asked(), kCases);
    for (int turn = 0; turn < 20 && players.granted() < kCases; ++turn) fixture.io.poll();
    ASSERT_EQ(players.granted(), kCases);

    std::vector<server::Verdict> verdicts(kCases);
    std::vector<int> reported(kCases, 0);
    for (std::size_t i = 0; i < kCases; ++i) {
        players.sandboxes[i]->judge(
            "message", [](std::string_view) {},
            [&verdicts, &reported, i](const server::Verdict& verdict) {
                verdicts[i] = verdict;
                ++reported[i];
            });
    }
    fixture.pool->set_flag_reply(rotated);
    for (std::size_t i = 0; i < kCases; ++i) fixture.spawner.exit_with(i, cases[i].reply);
    for (int turn = 0;
         turn < 100 && std::find(reported.begin(), reported.end(), 0) != reported.end(); ++turn)
        fixture.io.run_for(1ms);

    for (std::size_t i = 0; i < kCases; ++i) {
        EXPECT_EQ(reported[i], 1) << cases[i].name;
        EXPECT_EQ(verdicts[i].ending, cases[i].ending) << cases[i].name;
    }
}

}  // namespace

// While the spawner is gone and being replaced, a new message is refused
// (its player is told to come back), but a message whose sandbox ended
// unjudged asks again and waits: the next spawner gets its ask.
TEST(SandboxPool, ARetryWaitsForTheNextSpawnerAndANewMessageDoesNot) {
    Fixture fixture(limits(2));
    close(fixture.spawner.socket);
    fixture.spawner.socket = -1;
    for (int turn = 0; turn < 20 && !fixture.pool->broken(); ++turn) fixture.io.poll();
    ASSERT_TRUE(fixture.pool->broken());

    Players fresh;
    EXPECT_FALSE(fresh.request(*fixture.pool, 1)) << "no spawner: a new message is busy";
    std::shared_ptr<server::Sandbox> granted;
    int calls = 0;
    std::uint64_t place = 0;
    ASSERT_TRUE(fixture.pool->request_again(
        "peer-again",
        [&](std::shared_ptr<server::Sandbox> sandbox) {
            ++calls;
            granted = std::move(sandbox);
        },
        place));
    for (int turn = 0; turn < 20; ++turn) fixture.io.poll();
    EXPECT_EQ(calls, 0) << "it waits, neither granted nor refused";

    // With no spawner the loop ran out of work and stopped.
    fixture.io.restart();
    fixture.connect();
    ASSERT_EQ(fixture.grant_asked(), 1U) << "the new spawner is asked for it";
    for (int turn = 0; turn < 20 && calls == 0; ++turn) fixture.io.poll();
    EXPECT_EQ(calls, 1);
    EXPECT_NE(granted, nullptr);
}

// The pool's own report of being broken (sandboxes keep failing to start)
// refuses a retry too: nothing would judge it.
TEST(SandboxPool, ARetryIsRefusedWhenThePoolStopsAsking) {
    Fixture fixture(limits(2));
    fixture.pool->stop();
    std::uint64_t place = 0;
    EXPECT_FALSE(fixture.pool->request_again(
        "peer-again", [](std::shared_ptr<server::Sandbox>) {}, place));
}
