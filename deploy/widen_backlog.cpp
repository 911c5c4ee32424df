// widen_backlog PID PORT BACKLOG: raises the listen backlog of the TCP
// socket that process PID listens on at PORT.
//
// xinetd listens with a backlog of 64, fixed when it was built. In a burst,
// connections past it that the kernel completes with SYN cookies find the
// queue full, lose their last handshake packet, and wait forever for a
// prompt. A second listen(2) on a listening socket only resizes its queue,
// so this takes a copy of xinetd's descriptor (pidfd_getfd, as root) and
// calls listen(2) on it. Exits 0 when every such socket was widened.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The inodes of the sockets listening on `port`, as /proc names them:
// "socket:[INODE]".
std::set<std::string> listening_on(unsigned port) {
    std::set<std::string> found;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);  // the header
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            const std::size_t colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
            unsigned local_port = 0;
            std::from_chars(local.data() + colon + 1, local.data() + local.size(), local_port, 16);
            if (local_port == port) found.insert("socket:[" + inode + "]");
        }
    }
    return found;
}

bool number(const char* text, unsigned long& value) {
    const char* end = text + std::strlen(text);
    return std::from_chars(text, end, value).ptr == end && end != text;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long pid = 0, port = 0, backlog = 0;
    if (argc != 4 || !number(argv[1], pid) || !number(argv[2], port) || !number(argv[3], backlog)) {
        std::fprintf(stderr, "usage: widen_backlog PID PORT BACKLOG\n");
        return 2;
    }
    const std::set<std::string> sockets = listening_on(static_cast<unsigned>(port));
    const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* descriptors = opendir(directory.c_str());
    if (descriptors == nullptr) {
        std::perror(directory.c_str());
        return 1;
    }
    const long process = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (process < 0) {
        std::perror("pidfd_open");
        return 1;
    }
    int widened = 0;
    while (const dirent* entry = readdir(descriptors)) {
        char target[64] = {};
        const std::string link = directory + "/" + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
        if (sockets.count(target) == 0) continue;
        const long copy = syscall(SYS_pidfd_getfd, process, std::atoi(entry->d_name), 0);
        if (copy < 0 || listen(static_cast<int>(copy), static_cast<int>(backlog)) != 0) {
            std::perror("widening the backlog");
            return 1;
        }
        close(static_cast<int>(copy));  // the copy only: the listener keeps its own
        ++widened;
    }
    closedir(descriptors);
    if (widened == 0) {
        std::fprintf(stderr, "process %lu holds no socket listening on port %lu\n", pid, port);
        return 1;
    }
    return 0;
}
