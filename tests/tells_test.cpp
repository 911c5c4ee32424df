// The spawner's tells to a listener that stops reading for a while: what
// does not fit waits in order, a state or a failure is kept newest only,
// and only a bound broken, a closed end or a stall past the patience ends
// the channel.
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "seqpacket_pair.h"
#include "server/spawner/tells.h"

namespace {

using namespace std::chrono_literals;
using spawner::Tell;
using spawner::TellKind;
using spawner::Tells;

constexpr std::size_t kMost = 64;
constexpr auto kPatience = 10s;

Tell state_of(std::uint32_t warm) {
    Tell tell = spawner::tell_of(TellKind::state, 0, 0);
    tell.warm = warm;
    return tell;
}

// What the listener reads now, in order, closing what came with grants.
std::vector<Tell> read_all(int socket) {
    std::vector<Tell> tells;
    for (;;) {
        Tell tell{};
        std::array<int, 3> fds{-1, -1, -1};
        if (server::receive_record(socket, tell, fds, true) != server::Received::record) break;
        for (const int fd : fds) {
            if (fd >= 0) close(fd);
        }
        tells.push_back(tell);
    }
    return tells;
}

// Grants for `count` places, each with a state after it, into a socket
// nobody reads until every one was sent or kept.
TEST(Tells, AListenerThatStopsReadingAndThenReadsLosesNothingAndGetsTheNewestState) {
    SeqpacketPair pair;
    Tells tells(pair.ours, kMost, kPatience);
    const auto start = Tells::Clock::now();
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const std::array<int, 3> fds{pipe_ends[0], pipe_ends[1], pipe_ends[0]};
    for (std::uint64_t place = 1; place <= kMost; ++place) {
        ASSERT_EQ(tells.send(spawner::tell_of(TellKind::granted, place, place), fds, start),
                  Tells::Result::fine);
        ASSERT_EQ(tells.send(state_of(static_cast<std::uint32_t>(place)), {}, start),
                  Tells::Result::fine);
    }
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    ASSERT_TRUE(tells.waiting()) << "the socket should have filled";
    EXPECT_FALSE(tells.stalled(start + kPatience / 2));

    std::vector<Tell> got;
    for (int round = 0; round < 10000 && tells.waiting(); ++round) {
        const std::vector<Tell> now = read_all(pair.theirs);
        got.insert(got.end(), now.begin(), now.end());
        ASSERT_EQ(tells.flush(start + 1s), Tells::Result::fine);
    }
    const std::vector<Tell> rest = read_all(pair.theirs);
    got.insert(got.end(), rest.begin(), rest.end());

    std::vector<std::uint64_t> granted;
    for (const Tell& tell : got) {
        if (tell.kind == TellKind::granted) granted.push_back(tell.place);
    }
    ASSERT_EQ(granted.size(), kMost);
    for (std::size_t i = 0; i < granted.size(); ++i) EXPECT_EQ(granted[i], i + 1);
    // Fewer states than were made, the last of them the newest, and after
    // every grant.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().kind, TellKind::state);
    EXPECT_EQ(got.back().warm, kMost);
    EXPECT_LT(got.size(), 2 * kMost);
}

// Each case fills the socket (the listener reads nothing), then sends
// `beyond` more; the bound counts what waits, whatever the socket holds.
TEST(Tells, OnlyABrokenBoundAClosedEndOrAStallEndsTheChannel) {
    constexpr std::size_t kWaitingAtMost = 2 * kMost + 2;
    struct Case {
        const char* name;
        std::size_t beyond;
        bool close_listener;
        std::chrono::milliseconds later;
        Tells::Result sent;
        bool stalled;
    };
    const Case cases[] = {
        {"up to the bound, waiting", kWaitingAtMost - 1, false, 1000ms, Tells::Result::fine, false},
        {"past the bound", kWaitingAtMost, false, 0ms, Tells::Result::over, false},
        {"closed", 0, true, 0ms, Tells::Result::gone, false},
        {"stalled past the patience", 1, false, 10001ms, Tells::Result::fine, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeqpacketPair pair;
        Tells tells(pair.ours, kMost, kPatience);
        const auto start = Tells::Clock::now();
        if (c.close_listener) {
            close(pair.theirs);
            pair.theirs = -1;
        }
        std::uint64_t place = 0;
        Tells::Result last = Tells::Result::fine;
        const auto refuse = [&] {
            return tells.send(spawner::tell_of(TellKind::refused, ++place, 0), {}, start);
        };
        while (last == Tells::Result::fine && !tells.waiting() && place < 10000) last = refuse();
        for (std::size_t i = 0; i < c.beyond && last == Tells::Result::fine; ++i) last = refuse();
        EXPECT_EQ(last, c.sent);
        EXPECT_EQ(tells.stalled(start + c.later), c.stalled);
    }
}

}  // namespace
