// Fixed-size records with descriptors over a SOCK_SEQPACKET socket: how the
// service's processes talk. The side that receives treats the other as
// hostile: a record of any other size, truncated control data, or a count
// of descriptors other than the one expected is refused, and whatever
// descriptors did arrive are closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <span>
#include <vector>

namespace server {

enum class Received {
    record,     // a whole record, with exactly the descriptors expected
    closed,     // the other side is gone
    nothing,    // nothing waits (a non-blocking socket)
    malformed,  // of the wrong size or with the wrong descriptors
};

enum class Sent {
    sent,  // the whole packet went
    full,  // the socket has no room now (non-blocking): nothing went
    gone,  // the other side is gone: nothing went, nothing ever will
};

// Sends `size` bytes of `record` and `fds` (SCM_RIGHTS) as one packet,
// never raising SIGPIPE. A socket's room is its sender's buffer, which
// varies by host, so `full` is an ordinary answer on a non-blocking socket
// and never a sign that the other side has gone: see Outbox.
Sent send_record(int socket, const void* record, std::size_t size, std::span<const int> fds = {});

// Receives one packet into `record` (`size` bytes), never waiting for one.
// `fds` gets the descriptors that came with it, close-on-exec; they must
// be exactly the span's size for a record to count, or none when
// `or_none` (`fds` is then left as it was). With any other outcome no
// descriptor is left open.
Received receive_record(int socket, void* record, std::size_t size, std::span<int> fds = {},
                        bool or_none = false);

template <typename Record>
Sent send_record(int socket, const Record& record, std::span<const int> fds = {}) {
    return send_record(socket, &record, sizeof record, fds);
}

// The records one side has sent on a non-blocking socket and the other has
// not yet taken: what does not fit now is kept, in order, and sent when
// the socket is writable again (the owner waits for that while `waiting()`
// and then calls `flush`). Descriptors that wait are held by duplicates,
// so the caller closes its own at once, as after a send.
//
// Each protocol bounds what may be outstanding at once (its header says
// how); `most` is that bound, so a record past it is a fault of our own
// side and refused (`over`), never silently dropped. A peer that leaves
// our records unread for longer than `patience` is as good as gone: the
// owner asks `stalled` when it next looks, and ends the channel then.
class Outbox {
public:
    enum class Result {
        sent,    // gone out now
        queued,  // kept, to go out once the socket has room
        over,    // refused: more outstanding than the protocol allows
        gone,    // the other side is gone (or a duplicate could not be made)
    };
    using Clock = std::chrono::steady_clock;

    Outbox(int socket, std::size_t most, std::chrono::milliseconds patience)
        : socket_(socket), most_(most), patience_(patience) {}
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    Result send(const void* record, std::size_t size, std::span<const int> fds,
                Clock::time_point now);
    template <typename Record>
    Result send(const Record& record, std::span<const int> fds, Clock::time_point now) {
        return send(&record, sizeof record, fds, now);
    }

    // Sends what waits, oldest first, until the socket is full again. False
    // when the other side is gone.
    bool flush(Clock::time_point now);

    // Records wait: the owner should wait for the socket to be writable.
    bool waiting() const { return !queue_.empty(); }
    std::size_t queued() const { return queue_.size(); }
    // The oldest waiting record has waited past `patience`.
    bool stalled(Clock::time_point now) const;

private:
    struct Waiting {
        std::vector<char> bytes;
        std::vector<int> fds;  // duplicates, closed once sent
    };
    void forget_front();

    int socket_;
    std::size_t most_;
    std::chrono::milliseconds patience_;
    std::deque<Waiting> queue_;
    // When the front record last could not go: it waits from then.
    Clock::time_point blocked_since_{};
};

template <typename Record>
Received receive_record(int socket, Record& record, std::span<int> fds = {}, bool or_none = false) {
    return receive_record(socket, &record, sizeof record, fds, or_none);
}

}  // namespace server
