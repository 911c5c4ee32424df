// Fixed-size records with descriptors over a SOCK_SEQPACKET socket: how the
// service's processes talk. The side that receives treats the other as
// hostile: a record of any other size, truncated control data, or a count
// of descriptors other than the one expected is refused, and whatever
// descriptors did arrive are closed.
#pragma once

#include <cstddef>
#include <span>

namespace server {

enum class Received {
    record,     // a whole record, with exactly the descriptors expected
    closed,     // the other side is gone
    nothing,    // nothing waits (a non-blocking socket)
    malformed,  // of the wrong size or with the wrong descriptors
};

// Sends `size` bytes of `record` and `fds` (SCM_RIGHTS) as one packet,
// never raising SIGPIPE. False when the packet did not go (the other side
// is gone, or its queue is full on a non-blocking socket).
bool send_record(int socket, const void* record, std::size_t size, std::span<const int> fds = {});

// Receives one packet into `record` (`size` bytes), never waiting for one.
// `fds` gets the descriptors that came with it, close-on-exec; they must
// be exactly the span's size for a record to count, or none when
// `or_none` (`fds` is then left as it was). With any other outcome no
// descriptor is left open.
Received receive_record(int socket, void* record, std::size_t size, std::span<int> fds = {},
                        bool or_none = false);

template <typename Record>
bool send_record(int socket, const Record& record, std::span<const int> fds = {}) {
    return send_record(socket, &record, sizeof record, fds);
}

template <typename Record>
Received receive_record(int socket, Record& record, std::span<int> fds = {}, bool or_none = false) {
    return receive_record(socket, &record, sizeof record, fds, or_none);
}

}  // namespace server
