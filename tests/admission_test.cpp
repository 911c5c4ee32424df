// What the listener remembers of peers it refuses: proof-of-work failures
// and wrong tickets that expire by themselves, and refusal lines kept to one a peer and
// period.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "server/listener/connection_manager.h"
#include "server/listener/refusal_lines.h"
#include "server/log.h"

namespace {

using namespace std::chrono_literals;
using server::ConnectionManager;
using server::Outcome;

TEST(PowFailures, APeerIsBarredAfterItsFailuresAndForgottenOnceTheyExpire) {
    ConnectionManager manager;
    const auto start = ConnectionManager::Clock::now();
    for (unsigned i = 0; i + 1 < server::kPowFailuresToBar; ++i)
        manager.note_pow_failure("10.0.0.1", start);
    EXPECT_FALSE(manager.pow_barred("10.0.0.1", start));
    manager.note_pow_failure("10.0.0.1", start + 1s);
    EXPECT_TRUE(manager.pow_barred("10.0.0.1", start + 1s));
    EXPECT_FALSE(manager.pow_barred("10.0.0.2", start + 1s)) << "only that peer";
    EXPECT_FALSE(manager.pow_barred("10.0.0.1", start + 1s + server::kPowBar));
    // Failures spread wider than the window never bar.
    for (unsigned i = 0; i < 3 * server::kPowFailuresToBar; ++i)
        manager.note_pow_failure("10.0.0.3", start + i * (server::kPowFailureWindow / 4));
    EXPECT_FALSE(manager.pow_barred(
        "10.0.0.3", start + 3 * server::kPowFailuresToBar * (server::kPowFailureWindow / 4)));
}

// Wrong tickets bar a peer as wrong answers do, and apart from them: the
// one does not count towards the other, and the accept says which.
TEST(TicketFailures, BarAPeerApartFromItsProofOfWork) {
    ConnectionManager manager;
    const auto start = ConnectionManager::Clock::now();
    for (unsigned i = 0; i < server::kPowFailuresToBar; ++i)
        manager.note_ticket_failure("10.0.0.1", start);
    EXPECT_TRUE(manager.ticket_barred("10.0.0.1", start));
    EXPECT_FALSE(manager.pow_barred("10.0.0.1", start));
    EXPECT_FALSE(manager.ticket_barred("10.0.0.1", start + server::kPowBar));
    for (unsigned i = 0; i + 1 < server::kPowFailuresToBar; ++i) {
        manager.note_ticket_failure("10.0.0.2", start);
        manager.note_pow_failure("10.0.0.2", start);
    }
    EXPECT_FALSE(manager.ticket_barred("10.0.0.2", start));
    EXPECT_FALSE(manager.pow_barred("10.0.0.2", start));
    const ConnectionManager::Arrival barred{"10.0.0.1", server::Entry::players, false, false};
    EXPECT_EQ(manager.refusal_at_accept(barred), Outcome::refused_ticket_failures);
    const ConnectionManager::Arrival probe{"10.0.0.1", server::Entry::probe, false, false};
    EXPECT_EQ(manager.refusal_at_accept(probe), std::nullopt) << "probes are never barred";
}

// A crowd of peers that each fail once is forgotten as its time runs out,
// at the next failure, without a scan of the table.
TEST(PowFailures, PeersThatStoppedFailingAreForgotten) {
    ConnectionManager manager;
    const auto start = ConnectionManager::Clock::now();
    for (int i = 0; i < 100000; ++i) manager.note_pow_failure("peer-" + std::to_string(i), start);
    EXPECT_EQ(manager.pow_peers(), 100000U);
    const auto later = start + server::kPowFailureWindow + server::kPowBar + 1s;
    manager.note_pow_failure("peer-new", later);
    EXPECT_EQ(manager.pow_peers(), 1U);
    // A peer that kept failing is kept, barred.
    for (unsigned i = 0; i < server::kPowFailuresToBar; ++i)
        manager.note_pow_failure("peer-new", later + i * 1s);
    manager.note_pow_failure("peer-other", later + server::kPowFailureWindow / 2);
    EXPECT_EQ(manager.pow_peers(), 2U);
    EXPECT_TRUE(manager.pow_barred("peer-new", later + 10s));
}

// One peer's refusals: a line of its own for the first of each period and
// outcome, the rest counted in one line when the period ends.
TEST(RefusalLines, OnePeersRefusalsAreOneLineAndACountPerPeriod) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    asio::io_context io;
    std::string all;
    {
        server::LogWriter log(ends[1]);
        server::RefusalLines lines(io, log, 20ms);
        EXPECT_TRUE(lines.first("10.0.0.1", Outcome::refused_per_peer));
        EXPECT_TRUE(lines.first("10.0.0.2", Outcome::refused_per_peer));
        EXPECT_TRUE(lines.first("10.0.0.1", Outcome::busy)) << "another outcome";
        EXPECT_TRUE(lines.first("", Outcome::busy)) << "no peer to count by";
        EXPECT_TRUE(lines.first("", Outcome::busy));
        for (int i = 0; i < 1000; ++i)
            EXPECT_FALSE(lines.first("10.0.0.1", Outcome::refused_per_peer));
        io.run_for(100ms);  // the period ends
        EXPECT_TRUE(lines.first("10.0.0.1", Outcome::refused_per_peer)) << "a new period";
        EXPECT_FALSE(lines.first("10.0.0.1", Outcome::refused_per_peer));
        lines.flush();
        EXPECT_TRUE(log.finish(5s));
    }
    close(ends[1]);
    char buffer[4096];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
        all.append(buffer, static_cast<std::size_t>(got));
    close(ends[0]);
    EXPECT_NE(all.find(" event=refusals-aggregated peer=10.0.0.1 outcome=refused-per-peer "
                       "count=1000 period_ms=20\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find(" event=refusals-aggregated peer=10.0.0.1 outcome=refused-per-peer "
                       "count=1 period_ms=20\n"),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("10.0.0.2"), std::string::npos) << "nothing counted, nothing said";
}

}  // namespace
