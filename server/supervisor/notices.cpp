#include "server/supervisor/notices.h"

#include <unistd.h>

#include <cassert>

namespace server {

Notices::~Notices() {
    if (held_spawner_ >= 0) close(held_spawner_);
}

void Notices::tell_flag(supervisor::NoticeKind kind, const std::string& bytes, unsigned generation,
                        Clock::time_point now) {
    assert(bytes.size() <= supervisor::kMostFlag);
    supervisor::Notice notice{};
    notice.kind = kind;
    notice.generation = generation;
    notice.size = static_cast<std::uint32_t>(bytes.size());
    bytes.copy(notice.bytes, sizeof notice.bytes);
    if (kind == supervisor::NoticeKind::flag) {
        held_flag_ = notice;
        held_refusal_.reset();
    } else {
        held_refusal_ = notice;
    }
    send_held(now);
}

void Notices::hand_spawner(int socket, Clock::time_point now) {
    if (held_spawner_ >= 0) close(held_spawner_);
    held_spawner_ = socket;
    send_held(now);
}

// What is held goes while nothing waits in the outbox: the spawner's
// socket first, since the listener can serve nobody without one. A
// listener that is gone ends by its SIGCHLD, which ends the service, so a
// notice it will never read is let go.
void Notices::send_held(Clock::time_point now) {
    if (held_spawner_ >= 0 && !outbox_.waiting()) {
        supervisor::Notice notice{};
        notice.kind = supervisor::NoticeKind::spawner;
        const int fds[] = {held_spawner_};
        const Outbox::Result result = outbox_.send(notice, fds, now);
        assert(result != Outbox::Result::over);
        (void)result;
        close(held_spawner_);
        held_spawner_ = -1;
    }
    for (std::optional<supervisor::Notice>* held : {&held_flag_, &held_refusal_}) {
        if (!*held || outbox_.waiting()) continue;
        const Outbox::Result result = outbox_.send(**held, {}, now);
        assert(result != Outbox::Result::over);
        (void)result;
        held->reset();
    }
}

bool Notices::write(Clock::time_point now) {
    if (!outbox_.flush(now)) return true;
    send_held(now);
    return !outbox_.stalled(now);
}

}  // namespace server
