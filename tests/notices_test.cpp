// The supervisor's notices to a listener that stops reading: nothing waits
// on it, flag notices are coalesced to the newest, a new spawner's socket
// replaces an older one still held, and once the listener reads again it
// gets what fitted, then what waited, then the spawner, then the newest
// flag, then the newest refusal or end of one. A listener silent past the protocol's patience is
// stuck; a few seconds are nothing.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/channel.h"
#include "server/supervisor/notices.h"
#include "server/supervisor/protocol.h"

namespace {

using server::Notices;
using supervisor::Notice;
using supervisor::NoticeKind;

struct Pair {
    Pair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        EXPECT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    }
    ~Pair() {
        close(ends[0]);
        close(ends[1]);
    }
    int ends[2];
};

std::string flag(unsigned generation) { return "flag{" + std::to_string(generation) + "}\n"; }

// A pipe's write end: writing to it fails once every read end is closed.
bool read_end_open(int write_end) { return write(write_end, "x", 1) == 1; }

TEST(Notices, AListenerThatStopsReadingHoldsUpNothingAndGetsTheNewestOfEach) {
    std::signal(SIGPIPE, SIG_IGN);
    Pair pair;
    const auto now = Notices::Clock::now();
    Notices notices(pair.ends[0]);
    unsigned generation = 0;
    while (!notices.waiting() && generation < 100000) {
        ++generation;
        notices.tell_flag(NoticeKind::flag, flag(generation), generation, now);
    }
    ASSERT_TRUE(notices.waiting());
    const unsigned first_waiting = generation;
    // Two spawners while the listener reads nothing: the older one's
    // socket is closed, never sent.
    int older[2];
    int newer[2];
    ASSERT_EQ(pipe2(older, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(newer, O_CLOEXEC), 0);
    notices.hand_spawner(older[0], now);
    for (int more = 0; more < 50; ++more) {
        ++generation;
        notices.tell_flag(NoticeKind::flag, flag(generation), generation, now);
    }
    notices.hand_spawner(newer[0], now);
    EXPECT_FALSE(read_end_open(older[1]));
    EXPECT_TRUE(notices.write(now + std::chrono::seconds(5)))
        << "a listener silent for 5 s is not given up";

    std::vector<unsigned> flags;
    int spawners = 0;
    for (int reads = 0; reads < 100000; ++reads) {
        Notice notice{};
        int fd[1] = {-1};
        const server::Received got = server::receive_record(pair.ends[1], notice, fd, true);
        if (got == server::Received::nothing) {
            if (!notices.waiting()) break;
            ASSERT_TRUE(notices.write(now + std::chrono::seconds(6)));
            continue;
        }
        ASSERT_EQ(got, server::Received::record);
        if (notice.kind == NoticeKind::spawner) {
            ASSERT_GE(fd[0], 0);
            EXPECT_EQ(flags.size(), first_waiting) << "the spawner goes after what waited";
            ++spawners;
            // It is the newer spawner's socket (here a pipe's read end).
            char byte = 0;
            EXPECT_TRUE(read_end_open(newer[1]));
            EXPECT_EQ(read(fd[0], &byte, 1), 1);
            close(fd[0]);
            continue;
        }
        EXPECT_EQ(std::string(notice.bytes, notice.size), flag(notice.generation));
        flags.push_back(notice.generation);
    }
    EXPECT_EQ(spawners, 1);
    std::vector<unsigned> expected;
    for (unsigned each = 1; each <= first_waiting; ++each) expected.push_back(each);
    expected.push_back(generation);
    EXPECT_EQ(flags, expected);
    for (const int fd : {older[1], newer[1]}) close(fd);
}

// What a listener that stopped reading gets, after what filled its socket,
// of flags and refusals told while it did not read: a flag is never lost
// behind a later refusal, and a refusal ended before it was sent is not
// sent.
TEST(Notices, HeldFlagsAndRefusalsGoInOrderAndANewFlagEndsARefusal) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<NoticeKind> flag_refused = {NoticeKind::flag, NoticeKind::flag_refused};
    const struct {
        const char* name;
        std::vector<NoticeKind> told;
        std::vector<NoticeKind> got;
    } cases[] = {
        {"a flag, then a refusal", flag_refused, flag_refused},
        {"a refusal, then a new flag",
         {NoticeKind::flag_refused, NoticeKind::flag},
         {NoticeKind::flag}},
        {"a refusal, then the flag put back",
         {NoticeKind::flag_refused, NoticeKind::flag_restored},
         {NoticeKind::flag_restored}},
        {"a flag, a refusal, the flag put back",
         {NoticeKind::flag, NoticeKind::flag_refused, NoticeKind::flag_restored},
         {NoticeKind::flag, NoticeKind::flag_restored}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        Pair pair;
        const auto now = Notices::Clock::now();
        Notices notices(pair.ends[0]);
        unsigned filled = 0;
        while (!notices.waiting() && filled < 100000) {
            ++filled;
            notices.tell_flag(NoticeKind::flag, flag(filled), filled, now);
        }
        ASSERT_TRUE(notices.waiting());
        unsigned generation = filled;
        for (const NoticeKind kind : each.told) {
            if (kind == NoticeKind::flag) ++generation;
            notices.tell_flag(kind, kind == NoticeKind::flag ? flag(generation) : "", generation,
                              now);
        }
        std::vector<NoticeKind> got;
        for (int reads = 0; reads < 100000; ++reads) {
            Notice notice{};
            int fd[1] = {-1};
            const server::Received received =
                server::receive_record(pair.ends[1], notice, fd, true);
            if (received == server::Received::nothing) {
                if (!notices.waiting()) break;
                ASSERT_TRUE(notices.write(now));
                continue;
            }
            ASSERT_EQ(received, server::Received::record);
            if (notice.generation <= filled && notice.kind == NoticeKind::flag) continue;
            EXPECT_EQ(notice.generation, generation);
            if (notice.kind == NoticeKind::flag) {
                EXPECT_EQ(std::string(notice.bytes, notice.size), flag(generation));
            }
            got.push_back(notice.kind);
        }
        EXPECT_EQ(got, each.got);
    }
}

TEST(Notices, AListenerSilentPastThePatienceIsStuck) {
    Pair pair;
    const auto now = Notices::Clock::now();
    Notices notices(pair.ends[0]);
    for (unsigned generation = 1; !notices.waiting() && generation < 100000; ++generation) {
        notices.tell_flag(NoticeKind::flag_refused, "", generation, now);
    }
    ASSERT_TRUE(notices.waiting());
    EXPECT_TRUE(notices.write(now + supervisor::kNoticePatience));
    EXPECT_FALSE(notices.write(now + supervisor::kNoticePatience + std::chrono::milliseconds(1)));
}

}  // namespace
