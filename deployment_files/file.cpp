#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "deployment_files/files.h"

namespace deployment {
namespace {

// What the path ends at, when it is not a regular file.
const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

std::string reason(int error) {
    // A link loop, or a chain of links past the kernel's limit: said as
    // such, never as a missing file.
    if (error == ELOOP) return "too many levels of symbolic links (a loop of links?)";
    return std::strerror(error);
}

// Why the open file may not be read whole; empty when it may.
std::string refusal(int fd, std::size_t most) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return reason(errno);
    if (!S_ISREG(info.st_mode)) {
        return std::string("it is ") + kind_of(info.st_mode) + ", not a regular file";
    }
    struct statfs where {};
    if (fstatfs(fd, &where) != 0) return reason(errno);
    if (where.f_type == PROC_SUPER_MAGIC || where.f_type == SYSFS_MAGIC) {
        return "it is a file of /proc or /sys, not of the deployment";
    }
    if (static_cast<unsigned long long>(info.st_size) > most) {
        return "it is larger than " + std::to_string(most) + " bytes";
    }
    return "";
}

}  // namespace

Read read_file(const std::string& path, std::size_t most) {
    Read read;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        read.problem = reason(errno);
        return read;
    }
    read.problem = refusal(fd, most);
    if (read.problem.empty()) {
        const int error = read.bytes.read_to_end(fd);
        if (error != 0) {
            read.problem = reason(error);
        } else if (read.bytes.view().size() > most) {
            // It grew while it was read.
            read.problem = "it is larger than " + std::to_string(most) + " bytes";
        }
    }
    close(fd);
    if (!read.problem.empty()) read.bytes = FileBytes();
    return read;
}

}  // namespace deployment
