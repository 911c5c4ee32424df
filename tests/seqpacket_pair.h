// A socket pair for the channels' tests.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

// A SOCK_SEQPACKET pair whose sending end is non-blocking with the
// smallest buffer the kernel allows, so that a few records fill it.
struct SeqpacketPair {
    int ours = -1;
    int theirs = -1;
    SeqpacketPair() {
        int ends[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        ours = ends[0];
        theirs = ends[1];
        const int small = 1;
        setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK);
    }
    ~SeqpacketPair() {
        if (ours >= 0) close(ours);
        if (theirs >= 0) close(theirs);
    }
};
