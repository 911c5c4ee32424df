#include "server/supervisor/accounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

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
bool owns_processes(uid_t uid) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    while (const dirent* entry = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        struct stat process {};
        if (fstatat(dirfd(proc), entry->d_name, &process, 0) == 0 && process.st_uid == uid &&
            !is_zombie(dirfd(proc), entry->d_name)) {
            found = true;
            break;
        }
    }
    closedir(proc);
    return found;
}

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

}  // namespace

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
    return setgroups(0, nullptr) == 0 && setgid(account.gid) == 0 && setuid(account.uid) == 0;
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
