#include "server/supervisor/runtime_dir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "file_bytes.h"

namespace server {
namespace {

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The process id written in `dir`'s pid file, or 0.
pid_t recorded_pid(const std::string& dir) {
    std::ifstream file(dir + "/pid");
    long pid = 0;
    file >> pid;
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Whether `pid` is a live instance of this very program.
bool same_program_runs(pid_t pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored) ==
           std::filesystem::read_symlink("/proc/self/exe", ignored);
}

}  // namespace

std::optional<RuntimeDir> RuntimeDir::make(const std::string& parent, unsigned port,
                                           const Ownership& owner, std::string& error) {
    const std::string path = parent + "/fano-serve-" + std::to_string(port);
    struct stat found {};
    if (lstat(path.c_str(), &found) == 0) {
        // Only a directory of the owner's is ours to remove; anything else
        // at that name was put there by someone else.
        if (!S_ISDIR(found.st_mode) || found.st_uid != owner.uid) {
            error = path + " exists and is not this service's; remove it";
            return std::nullopt;
        }
        if (same_program_runs(recorded_pid(path))) {
            error = "another instance serves from " + path + " (port " + std::to_string(port) + ")";
            return std::nullopt;
        }
        std::error_code failed;
        std::filesystem::remove_all(path, failed);
        if (failed) {
            error = "cannot remove the runtime directory a dead instance left, " + path + ": " +
                    failed.message();
            return std::nullopt;
        }
    }
    if (mkdir(path.c_str(), 0700) != 0) {
        error = system_error("cannot make " + path);
        return std::nullopt;
    }
    RuntimeDir dir(path, owner);
    if (!dir.hand_over(error)) return std::nullopt;
    return dir;
}

// The directory just made: the owner's (root's and the service's group's),
// and the pid file that tells a later start whether its instance still runs.
bool RuntimeDir::hand_over(std::string& error) {
    if (chown(path_.c_str(), owner_.uid, owner_.gid) != 0 ||
        chmod(path_.c_str(), mode_of(0750)) != 0) {
        error = system_error("cannot hand " + path_ + " to the service's group");
        return false;
    }
    return install("pid", std::to_string(getpid()) + "\n", 0600, error);
}

bool RuntimeDir::restore(std::string& error) {
    struct stat found {};
    if (lstat(path_.c_str(), &found) == 0) {
        if (S_ISDIR(found.st_mode) && found.st_uid == owner_.uid) return true;
        error = path_ + " was replaced by something that is not this service's";
        return false;
    }
    if (mkdir(path_.c_str(), 0700) != 0) {
        error = system_error("cannot make " + path_);
        return false;
    }
    return hand_over(error);
}

RuntimeDir::RuntimeDir(RuntimeDir&& other) noexcept
    : path_(std::move(other.path_)), owner_(other.owner_) {
    other.path_.clear();
}

RuntimeDir::~RuntimeDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string RuntimeDir::at(std::string_view name) const { return path_ + "/" + std::string(name); }

bool RuntimeDir::add_directory(std::string_view name, std::string& error) {
    const std::string path = at(name);
    if (mkdir(path.c_str(), 0700) != 0 || chown(path.c_str(), owner_.uid, owner_.gid) != 0 ||
        chmod(path.c_str(), mode_of(0750)) != 0) {
        error = system_error("cannot make " + path);
        return false;
    }
    return true;
}

bool RuntimeDir::install(std::string_view name, std::string_view bytes, mode_t mode,
                         std::string& error) {
    const std::string target = at(name);
    const std::string temporary = target + ".new";
    // Always a new file of the owner's, mode 0600 until it is whole: a file put
    // in its place by anyone who could swap the directory (a parent others
    // may write to) is removed, never written, so no one else holds it open.
    const auto create = [&temporary] {
        return open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    };
    int fd = create();
    if (fd < 0 && errno == EEXIST && unlink(temporary.c_str()) == 0) fd = create();
    if (fd < 0) {
        error = system_error("cannot write " + temporary);
        return false;
    }
    const bool written = write_all(fd, bytes) && fchown(fd, owner_.uid, owner_.gid) == 0 &&
                         fchmod(fd, mode_of(mode)) == 0;
    const int saved = errno;
    close(fd);
    if (!written || rename(temporary.c_str(), target.c_str()) != 0) {
        errno = written ? errno : saved;
        error = system_error("cannot put " + target + " in place");
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace server
