#include "server/channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace server {
namespace {

// Room for more descriptors than any record carries, so that a packet with
// too many is seen whole (and its descriptors closed) rather than cut.
constexpr std::size_t kMostDescriptors = 8;

void close_passed(const msghdr& message) {
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
         part = CMSG_NXTHDR(const_cast<msghdr*>(&message), part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
            close(fd);
        }
    }
}

}  // namespace

Sent send_record(int socket, const void* record, std::size_t size, std::span<const int> fds) {
    iovec part{const_cast<void*>(record), size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    std::vector<char> control;
    if (!fds.empty()) {
        control.assign(CMSG_SPACE(fds.size_bytes()), 0);
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(fds.size_bytes());
        std::memcpy(CMSG_DATA(header), fds.data(), fds.size_bytes());
    }
    ssize_t sent;
    do {
        sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent == static_cast<ssize_t>(size)) return Sent::sent;
    // ENOBUFS: the kernel could not take it now, as with a full queue.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
        return Sent::full;
    }
    // A SOCK_SEQPACKET packet goes whole or not at all; anything else is a
    // socket that is no channel of ours any more.
    return Sent::gone;
}

Outbox::~Outbox() {
    while (!queue_.empty()) forget_front();
}

void Outbox::forget_front() {
    for (const int fd : queue_.front().fds) close(fd);
    queue_.pop_front();
}

Outbox::Result Outbox::send(const void* record, std::size_t size, std::span<const int> fds,
                            Clock::time_point now) {
    if (queue_.empty()) {
        switch (send_record(socket_, record, size, fds)) {
            case Sent::sent:
                return Result::sent;
            case Sent::gone:
                return Result::gone;
            case Sent::full:
                blocked_since_ = now;
                break;
        }
    }
    if (queue_.size() >= most_) return Result::over;
    Waiting waiting;
    const auto* bytes = static_cast<const char*>(record);
    waiting.bytes.assign(bytes, bytes + size);
    for (const int fd : fds) {
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            for (const int held : waiting.fds) close(held);
            return Result::gone;
        }
        waiting.fds.push_back(copy);
    }
    queue_.push_back(std::move(waiting));
    return Result::queued;
}

bool Outbox::flush(Clock::time_point now) {
    while (!queue_.empty()) {
        const Waiting& front = queue_.front();
        switch (send_record(socket_, front.bytes.data(), front.bytes.size(), front.fds)) {
            case Sent::sent:
                forget_front();
                blocked_since_ = now;
                break;
            case Sent::full:
                return true;
            case Sent::gone:
                return false;
        }
    }
    return true;
}

bool Outbox::stalled(Clock::time_point now) const {
    return !queue_.empty() && now - blocked_since_ > patience_;
}

Received receive_record(int socket, void* record, std::size_t size, std::span<int> fds,
                        bool or_none) {
    // One byte more than the record: a longer packet shows as MSG_TRUNC or
    // as that byte.
    std::vector<char> bytes(size + 1);
    iovec part{bytes.data(), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(kMostDescriptors * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? Received::nothing : Received::closed;
    if (got == 0 && message.msg_controllen == 0) return Received::closed;

    std::size_t count = 0;
    std::size_t headers = 0;
    bool clean = (message.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) == 0 &&
                 static_cast<std::size_t>(got) == size;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
            clean = false;
            continue;
        }
        count += (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        ++headers;
    }
    if (!clean || (count != fds.size() && !(or_none && count == 0)) || headers > 1) {
        close_passed(message);
        return Received::malformed;
    }
    if (count > 0) std::memcpy(fds.data(), CMSG_DATA(CMSG_FIRSTHDR(&message)), fds.size_bytes());
    std::memcpy(record, bytes.data(), size);
    return Received::record;
}

}  // namespace server
