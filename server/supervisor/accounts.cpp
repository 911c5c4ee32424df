#include "server/supervisor/accounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "server/account_switch.h"

namespace supervisor {
namespace {

// Whether process `pid` (a name in /proc) has ended and only waits to be
// reaped: where the host's init reaps slowly, a killed instance leaves
// these behind, and they run nothing.
bool is_zombie(int proc, const char* pid) {
    const int fd = openat(proc, (std::string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // gone already
    char stat[512];
    const ssize_t got = read(fd, stat, sizeof stat - 1);
    close(fd);
    if (got <= 0) return true;
    stat[got] = '\0';
    const char* state = std::strrchr(stat, ')');
    return state != nullptr && state[1] == ' ' && state[2] == 'Z';
}

// Whether any live process runs as `uid`: such an account is shared with
// something else, whose processes the sandboxes could reach and whose
// process count they would share.
bool owns_processes(uid_t uid) { return processes_of(uid) != 0; }

// Another account that may read what the service's group may (the flag's
// copy): a member of `gid`, or an account whose own group it is. Empty
// when there is none.
std::string shares_group(const std::string& user, gid_t gid) {
    if (const group* found = getgrgid(gid); found != nullptr) {
        for (char** member = found->gr_mem; *member != nullptr; ++member) {
            if (user != *member) return *member;
        }
    }
    std::string other;
    setpwent();
    while (const passwd* account = getpwent()) {
        if (account->pw_gid == gid && user != account->pw_name) {
            other = account->pw_name;
            break;
        }
    }
    endpwent();
    return other;
}

// The starting user holds nothing that could pass to a sandbox: an
// ambient CAP_NET_BIND_SERVICE, say, given to bind a low port.
bool drop_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    return prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0 &&
           syscall(SYS_capset, &header, none) == 0;
}

// A name given for an account while not root: refused unless it is the
// starting user's.
void check_is_starting_user(const char* option, const std::string& user) {
    if (user.empty()) return;
    const passwd* account = getpwnam(user.c_str());
    if (account != nullptr && account->pw_uid == getuid()) return;
    throw AccountError(std::string(option) + " " + user +
                       ": started without root, every process runs as the starting user (uid " +
                       std::to_string(getuid()) + "); leave " + option + " out or start as root");
}

}  // namespace

std::size_t processes_of(uid_t uid) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    std::size_t found = 0;
    while (const dirent* entry = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        struct stat process {};
        if (fstatat(dirfd(proc), entry->d_name, &process, 0) == 0 && process.st_uid == uid &&
            !is_zombie(dirfd(proc), entry->d_name)) {
            ++found;
        }
    }
    closedir(proc);
    return found;
}

bool without_root() { return geteuid() != 0; }

Account starting_account(const std::string& user, const std::string& listener_user) {
    check_is_starting_user("--user", user);
    check_is_starting_user("--listener-user", listener_user);
    if (getgid() == 0) {
        throw AccountError("the starting user's group is root's (gid 0); start as another group");
    }
    return {getuid(), getgid()};
}

std::string account_name(const std::string& user) {
    if (!user.empty()) return user;
    const passwd* account = getpwuid(getuid());
    return account != nullptr ? account->pw_name : "uid " + std::to_string(getuid());
}

Account sandbox_account(const std::string& user) {
    if (user == "nobody") {
        throw AccountError("--user nobody is shared by the whole host; give the service its own");
    }
    const passwd* account = getpwnam(user.c_str());
    if (account == nullptr) throw AccountError("no such user: " + user);
    if (account->pw_uid == 0) throw AccountError("--user may not be root: " + user);
    if (owns_processes(account->pw_uid)) {
        throw AccountError("the user " + user +
                           " already runs processes; give the service its own");
    }
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    if (const std::string other = shares_group(user, gid); !other.empty()) {
        throw AccountError("the group of " + user + " is shared with " + other +
                           ", who could read the flag's copy; give the service a group of its own");
    }
    return {uid, gid};
}

Account listener_account(const std::string& user, const Account& sandboxes) {
    if (user == "nobody") {
        throw AccountError(
            "--listener-user nobody is shared by the whole host; give the listener its own");
    }
    const passwd* account = getpwnam(user.c_str());
    if (account == nullptr) throw AccountError("no such user: " + user);
    if (account->pw_uid == 0) throw AccountError("--listener-user may not be root: " + user);
    if (account->pw_uid == sandboxes.uid || account->pw_gid == sandboxes.gid) {
        throw AccountError("--listener-user " + user +
                           " shares the sandboxes' user or group; give the listener its own");
    }
    return {account->pw_uid, account->pw_gid};
}

bool become(const Account& account) {
    if (without_root()) {
        return getuid() == account.uid && geteuid() == account.uid && getgid() == account.gid &&
               getegid() == account.gid && drop_capabilities();
    }
    return server::switch_account(account.uid, account.gid) == server::Switch::done;
}

bool reaches(const Account& account, const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
        const bool can = become(account) && access(path.c_str(), R_OK) == 0;
        _exit(can ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

}  // namespace supervisor
