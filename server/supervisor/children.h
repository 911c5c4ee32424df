// The children's lifecycle: the three processes the supervisor starts,
// watches and ends.
//   The watchdog, of the sandboxes' account, whose only job is to end
//     every process of that account when it is told to or when the
//     supervisor dies; it holds nothing, and may gain no privilege.
//   The spawner, of the sandboxes' account, which alone starts sandboxes.
//     One that dies is replaced, its sandboxes ended first (through the
//     watchdog); players meanwhile get the busy line. Spawners that keep
//     dying at once are replaced ever later (see children.cpp).
//   The listener, of its own account, which faces the players; when it
//     ends, however it ends, everything else ends too.
// Each starts with no descriptor but the standard three and those its
// start lists. The supervisor's notices to the listener (server/
// supervisor/protocol.h) go through here, never waiting on the listener.
//
// Started without root there is no watchdog: every process runs as the
// starting user, and kill(-1) would end the operator's own processes. The
// spawner is ended by its id instead, and the supervisor, a subreaper
// then, waits for whatever it leaves.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "server/settings.h"
#include "server/supervisor/notices.h"
#include "server/supervisor/protocol.h"
#include "server/supervisor/start_plan.h"

namespace server {

class Children {
public:
    using Clock = std::chrono::steady_clock;

    // `plan` stays the caller's and outlives this.
    Children(const Settings& settings, StartPlan& plan) : settings_(settings), plan_(plan) {}
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    // Starts the watchdog, the spawner and the listener. Throws StartError.
    void start();

    // The socket to the listener, for the supervisor's poll: readable when
    // the listener says something, and to be waited on for room while
    // `notices_waiting()`.
    int listener_socket() const { return to_listener_; }
    bool notices_waiting() const { return notices_->waiting(); }
    // Takes what the listener says: true once it serves.
    bool read_listener();
    // Sends what waits; false when the listener has left its notices
    // unread past the protocol's patience (it is stuck).
    bool write_notices(Clock::time_point now) { return notices_->write(now); }
    // A flag notice; the newest replaces one that waits.
    void tell_flag(supervisor::NoticeKind kind, const std::string& bytes, unsigned generation);

    // A child ended. True when it was the listener, with the service's
    // `exit_status`. A spawner is replaced once the listener serves, a
    // watchdog at any time, neither once the service stops.
    bool ended(pid_t pid, int status, bool serving, bool stopping, int& exit_status);
    // When the next spawner is due, after one that died at once.
    const std::optional<Clock::time_point>& spawner_due() const { return spawner_due_; }
    void start_due_spawner();
    void forget_due_spawner() { spawner_due_.reset(); }
    // The spawner and every sandbox end, and a new spawner starts: slots
    // made before a runtime directory was put back see the old one.
    void renew_spawner();

    bool has_spawner() const { return spawner_ != 0; }
    bool has_listener() const { return listener_ != 0; }
    // Never kill(0, ...): that would be the supervisor's whole group.
    void signal_listener(int signal_number) const {
        if (listener_ > 0) kill(listener_, signal_number);
    }
    // The listener has ended: everything else ends, and is waited for.
    void end_all();

private:
    void start_watchdog();
    void end_watchdog();
    void end_spawner();
    void end_sandboxes();
    void start_spawner();
    void start_listener();
    void spawner_died(int status);

    const Settings& settings_;
    StartPlan& plan_;
    int to_listener_ = -1;  // the supervisor's socket to the listener
    std::optional<Notices> notices_;
    pid_t listener_ = 0;
    pid_t spawner_ = 0;
    pid_t watchdog_ = 0;
    // When the spawner started, how many spawners in a row died at once,
    // and when the next one starts after one did.
    Clock::time_point spawner_started_{};
    unsigned short_deaths_ = 0;
    std::optional<Clock::time_point> spawner_due_;
};

}  // namespace server
