// The records between the service's processes: a full socket is room to
// wait for, never a peer that is gone.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "server/channel.h"

namespace {

using server::Outbox;
using server::Received;
using namespace std::chrono_literals;

struct Record {
    std::uint64_t number;
    char padding[56];
};

// A SOCK_SEQPACKET pair whose sending end is non-blocking with the
// smallest buffer the kernel allows, so that a few records fill it.
struct Pair {
    int ours = -1;
    int theirs = -1;
    Pair() {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        ours = ends[0];
        theirs = ends[1];
        const int small = 1;
        setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK);
    }
    ~Pair() {
        if (ours >= 0) close(ours);
        if (theirs >= 0) close(theirs);
    }
};

Record numbered(std::uint64_t number) {
    Record record{};
    record.number = number;
    return record;
}

// Everything the other side can take now, in order of arrival.
std::vector<std::uint64_t> take_all(int socket) {
    std::vector<std::uint64_t> numbers;
    Record record{};
    while (server::receive_record(socket, record) == Received::record) {
        numbers.push_back(record.number);
    }
    return numbers;
}

TEST(Outbox, APeerThatStopsReadingAndThenReadsLosesNothing) {
    Pair pair;
    Outbox outbox(pair.ours, 1000, 5s);
    const auto start = Outbox::Clock::now();
    std::uint64_t next = 0;
    // Fill the socket, then go well past what it holds.
    while (!outbox.waiting()) {
        ASSERT_LT(next, 10000u);
        ASSERT_NE(outbox.send(numbered(next++), {}, start), Outbox::Result::gone);
    }
    const std::uint64_t fitted = next - 1;
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(outbox.send(numbered(next++), {}, start), Outbox::Result::queued);
    }
    EXPECT_FALSE(outbox.stalled(start + 4s));
    EXPECT_TRUE(outbox.stalled(start + 6s));

    // The peer reads again: each flush sends what has room, in order.
    std::vector<std::uint64_t> arrived;
    for (int round = 0; round < 10000 && (outbox.waiting() || arrived.size() < next); ++round) {
        const auto got = take_all(pair.theirs);
        arrived.insert(arrived.end(), got.begin(), got.end());
        ASSERT_TRUE(outbox.flush(start + 6s));
    }
    ASSERT_EQ(arrived.size(), next) << "the socket held " << fitted;
    for (std::uint64_t i = 0; i < next; ++i) EXPECT_EQ(arrived[i], i);
    EXPECT_FALSE(outbox.waiting());
    EXPECT_FALSE(outbox.stalled(start + 60s));
}

TEST(Outbox, ProgressRestartsThePatience) {
    Pair pair;
    Outbox outbox(pair.ours, 1000, 5s);
    const auto start = Outbox::Clock::now();
    while (!outbox.waiting()) outbox.send(numbered(1), {}, start);
    outbox.send(numbered(2), {}, start);
    // One record taken at 4 s lets one go: the rest have waited 0 s since.
    Record record{};
    ASSERT_EQ(server::receive_record(pair.theirs, record), Received::record);
    ASSERT_TRUE(outbox.flush(start + 4s));
    EXPECT_FALSE(outbox.stalled(start + 8s));
    EXPECT_TRUE(outbox.stalled(start + 10s));
}

TEST(Outbox, PastTheProtocolsBoundIsRefusedNotDropped) {
    Pair pair;
    Outbox outbox(pair.ours, 3, 5s);
    const auto now = Outbox::Clock::now();
    while (!outbox.waiting()) outbox.send(numbered(0), {}, now);
    EXPECT_EQ(outbox.send(numbered(1), {}, now), Outbox::Result::queued);
    EXPECT_EQ(outbox.send(numbered(2), {}, now), Outbox::Result::queued);
    EXPECT_EQ(outbox.send(numbered(3), {}, now), Outbox::Result::over);
    EXPECT_EQ(outbox.queued(), 3u);
}

TEST(Outbox, DescriptorsThatWaitAreHeldAndArrive) {
    Pair pair;
    Outbox outbox(pair.ours, 100, 5s);
    const auto now = Outbox::Clock::now();
    while (!outbox.waiting()) outbox.send(numbered(0), {}, now);
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    const std::array<int, 1> passed = {pipe_ends[1]};
    ASSERT_EQ(outbox.send(numbered(7), passed, now), Outbox::Result::queued);
    close(pipe_ends[1]);  // ours is closed at once, as after a send

    for (int round = 0; round < 1000 && outbox.waiting(); ++round) {
        Record record{};
        int fd[1] = {-1};
        const Received got = server::receive_record(pair.theirs, record, fd, true);
        if (got == Received::record && record.number == 7) {
            ASSERT_GE(fd[0], 0);
            ASSERT_EQ(write(fd[0], "x", 1), 1);
            close(fd[0]);
        }
        ASSERT_TRUE(outbox.flush(now));
    }
    // The rest of a drained socket, the passed end among it.
    Record record{};
    int fd[1] = {-1};
    while (server::receive_record(pair.theirs, record, fd, true) == Received::record) {
        if (record.number == 7) {
            ASSERT_GE(fd[0], 0);
            ASSERT_EQ(write(fd[0], "x", 1), 1);
            close(fd[0]);
        }
    }
    char byte = 0;
    EXPECT_EQ(read(pipe_ends[0], &byte, 1), 1);
    close(pipe_ends[0]);
}

TEST(Outbox, APeerThatClosedIsGone) {
    Pair pair;
    Outbox outbox(pair.ours, 100, 5s);
    const auto now = Outbox::Clock::now();
    while (!outbox.waiting()) outbox.send(numbered(0), {}, now);
    close(pair.theirs);
    pair.theirs = -1;
    EXPECT_FALSE(outbox.flush(now));
    Pair fresh;
    close(fresh.theirs);
    fresh.theirs = -1;
    Outbox direct(fresh.ours, 100, 5s);
    EXPECT_EQ(direct.send(numbered(0), {}, now), Outbox::Result::gone);
}

}  // namespace
