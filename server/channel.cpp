#include "server/channel.h"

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

bool send_record(int socket, const void* record, std::size_t size, std::span<const int> fds) {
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
    return sent == static_cast<ssize_t>(size);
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
