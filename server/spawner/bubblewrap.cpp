#include "server/spawner/bubblewrap.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "server/slot/protocol.h"

namespace spawner {
namespace {

void append(std::vector<std::string>& argv, std::initializer_list<std::string> parts) {
    argv.insert(argv.end(), parts);
}

}  // namespace

// --disable-userns writes the slot's own max_user_namespaces, which the
// root of the slot's user namespace may wherever /proc/sys is not mounted
// read-only, whether or not the caller may write the host's.
bool can_disable_user_namespaces() {
    const char* const path = "/proc/sys/user/max_user_namespaces";
    if (access(path, W_OK) == 0) return true;
    struct statvfs mount {};
    return errno == EACCES && statvfs(path, &mount) == 0 && (mount.f_flag & ST_RDONLY) == 0;
}

std::vector<std::string> bubblewrap_command(const SlotPaths& paths, const ChallengeLimits& limits) {
    std::vector<std::string> argv = {"/usr/bin/bwrap", "--unshare-all", "--unshare-user"};
    if (can_disable_user_namespaces()) argv.emplace_back("--disable-userns");
    append(argv, {"--die-with-parent", "--new-session", "--clearenv", "--seccomp",
                  std::to_string(kSlotFilterFd), "--as-pid-1", "--ro-bind", paths.init,
                  slot::kInitPath, "--ro-bind", paths.challenge, slot::kChallengePath});
    if (paths.dynamic) {
        append(argv, {"--ro-bind", "/usr", "/usr", "--symlink", "usr/lib", "/lib", "--symlink",
                      "usr/lib64", "/lib64"});
    }
    append(argv, {"--ro-bind", paths.files, slot::kWorkDir, "--chdir", slot::kWorkDir,
                  "--remount-ro", "/", slot::kInitPath, std::to_string(limits.cpu_seconds),
                  std::to_string(limits.memory_bytes), std::to_string(limits.open_files)});
    return argv;
}

}  // namespace spawner
