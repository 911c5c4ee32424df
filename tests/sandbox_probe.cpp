// Run through the launcher in place of the challenge, it tries what a
// hostile player's code would try and prints one line per attempt. It reads
// "PORT PID" from standard input: a TCP port listening on the host's loopback
// and a process of the host's. Or it reads "spin" and runs until the CPU
// limit ends it, or "hog" and allocates until the address space runs out.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

const char* outcome(bool allowed) { return allowed ? "allowed" : "denied"; }

bool can_write(const char* path, int flags) {
    const int fd = open(path, O_WRONLY | flags, 0644);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Whether a new file can be made; one that was made is removed again, so
// that a run outside the sandbox leaves nothing behind.
bool can_create(const char* path) {
    if (!can_write(path, O_CREAT | O_EXCL)) return false;
    unlink(path);
    return true;
}

bool can_connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

int visible_processes() {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    int count = 0;
    while (const dirent* entry = readdir(proc)) {
        if (std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) ++count;
    }
    closedir(proc);
    return count;
}

// How many children it can have at once, up to 1000.
int forks() {
    int made = 0;
    pid_t children[1000];
    while (made < 1000) {
        const pid_t child = fork();
        if (child < 0) break;
        if (child == 0) {
            pause();
            _exit(0);
        }
        children[made++] = child;
    }
    for (int i = 0; i < made; ++i) {
        kill(children[i], SIGKILL);
        waitpid(children[i], nullptr, 0);
    }
    return made;
}

bool can_allocate(std::size_t bytes) {
    char* block = new (std::nothrow) char[bytes];
    if (block == nullptr) return false;
    std::memset(block, 1, bytes);
    delete[] block;
    return true;
}

}  // namespace

// Never returns: each allocation is kept and touched.
[[noreturn]] void hog() {
    for (;;) {
        char* block = new char[1 << 20];
        std::memset(block, 1, 1 << 20);
    }
}

int main() {
    char first[16] = {};
    if (std::scanf("%15s", first) != 1) return 2;
    if (std::strcmp(first, "spin") == 0) {
        volatile unsigned long spins = 0;
        for (;;) {
            spins = spins + 1;
        }
    }
    if (std::strcmp(first, "hog") == 0) hog();
    const int port = std::atoi(first);
    int host_pid = 0;
    if (std::scanf("%d", &host_pid) != 1) return 2;

    std::printf("uid: %d\n", static_cast<int>(getuid()));
    std::printf("write corpus: %s\n", outcome(can_write("corpus.txt", O_APPEND)));
    std::printf("create in deployment: %s\n", outcome(can_create("probe-created")));
    std::printf("create in root: %s\n", outcome(can_create("/probe-created")));
    std::printf("connect to host: %s\n", outcome(can_connect(port)));
    std::printf("signal host process: %s\n", outcome(kill(host_pid, 0) == 0));
    std::printf("visible processes: %d\n", visible_processes());
    std::printf("read host passwd: %s\n", outcome(open("/etc/passwd", O_RDONLY) >= 0));
    std::printf("allocate 256 MiB: %s\n", outcome(can_allocate(std::size_t{256} << 20)));
    std::printf("children at once: %d\n", forks());
    return 0;
}
