#include "server/spawner/bubblewrap.h"

#include <unistd.h>

#include <initializer_list>

#include "server/slot/protocol.h"

namespace spawner {
namespace {

void append(std::vector<std::string>& argv, std::initializer_list<std::string> parts) {
    argv.insert(argv.end(), parts);
}

}  // namespace

// --disable-userns writes the slot's own max_user_namespaces.
bool can_disable_user_namespaces() {
    return access("/proc/sys/user/max_user_namespaces", W_OK) == 0;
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
