#include "server/listener/confine.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace listener {
namespace {

std::string failed(const std::string& step) { return step + ": " + std::strerror(errno); }

// libseccomp's failures are negative error numbers.
std::string seccomp_failed(const std::string& step, int result) {
    return step + ": " + std::strerror(-result);
}

// The three capability sets of the calling thread, as the capget and
// capset system calls see them (two 32-bit words each).
struct CapabilitySets {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool read_capabilities(CapabilitySets& sets) {
    return syscall(SYS_capget, &sets.header, sets.data) == 0;
}

bool holds_effective(const CapabilitySets& sets, unsigned int capability) {
    return (sets.data[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability)) != 0;
}

// Every capability the kernel knows leaves the bounding set; without
// CAP_SETPCAP the set cannot change and stays as inherited.
bool drop_bounding_set(std::string& error) {
    CapabilitySets sets;
    if (!read_capabilities(sets)) {
        error = failed("cannot read the capability sets");
        return false;
    }
    if (!holds_effective(sets, CAP_SETPCAP)) return true;
    for (unsigned long capability = 0; prctl(PR_CAPBSET_READ, capability) >= 0; ++capability) {
        if (prctl(PR_CAPBSET_DROP, capability) != 0) {
            error = failed("cannot drop capability " + std::to_string(capability) +
                           " from the bounding set");
            return false;
        }
    }
    return true;
}

bool is_account(const Confinement& confinement) {
    uid_t real, effective, saved;
    gid_t real_group, effective_group, saved_group;
    return getresuid(&real, &effective, &saved) == 0 &&
           getresgid(&real_group, &effective_group, &saved_group) == 0 && real == confinement.uid &&
           effective == confinement.uid && saved == confinement.uid &&
           real_group == confinement.gid && effective_group == confinement.gid &&
           saved_group == confinement.gid;
}

// Root becomes the account, groups first, uid last; anyone else must be
// the account already.
bool become_account(const Confinement& confinement, std::string& error) {
    if (geteuid() != 0) {
        if (is_account(confinement)) return true;
        error = "cannot become uid " + std::to_string(confinement.uid) + " and gid " +
                std::to_string(confinement.gid) + ": the process is neither root nor that account";
        return false;
    }
    if (setgroups(0, nullptr) != 0) {
        error = failed("cannot clear the supplementary groups");
        return false;
    }
    if (setresgid(confinement.gid, confinement.gid, confinement.gid) != 0) {
        error = failed("cannot set gid " + std::to_string(confinement.gid));
        return false;
    }
    if (setresuid(confinement.uid, confinement.uid, confinement.uid) != 0) {
        error = failed("cannot set uid " + std::to_string(confinement.uid));
        return false;
    }
    if (!is_account(confinement)) {
        error = "the uid or gid did not change to the account's";
        return false;
    }
    return true;
}

bool clear_capabilities(std::string& error) {
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
        error = failed("cannot clear the ambient capabilities");
        return false;
    }
    CapabilitySets empty;
    if (syscall(SYS_capset, &empty.header, empty.data) != 0) {
        error = failed("cannot clear the inheritable, permitted and effective capabilities");
        return false;
    }
    return true;
}

bool set_process_flags(std::string& error) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        error = failed("cannot set no_new_privs");
        return false;
    }
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        error = failed("cannot make the process not dumpable");
        return false;
    }
    return true;
}

struct Rule {
    const char* name;
    int syscall;
    std::vector<scmp_arg_cmp> conditions;
};

// What kills the listener; confine.h says why each.
std::vector<Rule> forbidden() {
    // clone is forbidden unless its flags (argument 0) hold CLONE_THREAD.
    const scmp_arg_cmp no_thread{0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0};
    return {
        {"execve", SCMP_SYS(execve), {}},
        {"execveat", SCMP_SYS(execveat), {}},
        {"fork", SCMP_SYS(fork), {}},
        {"vfork", SCMP_SYS(vfork), {}},
        {"clone", SCMP_SYS(clone), {no_thread}},
        {"ptrace", SCMP_SYS(ptrace), {}},
        {"process_vm_readv", SCMP_SYS(process_vm_readv), {}},
        {"process_vm_writev", SCMP_SYS(process_vm_writev), {}},
        {"kcmp", SCMP_SYS(kcmp), {}},
        {"pidfd_getfd", SCMP_SYS(pidfd_getfd), {}},
        {"unshare", SCMP_SYS(unshare), {}},
        {"setns", SCMP_SYS(setns), {}},
        {"mount", SCMP_SYS(mount), {}},
        {"umount2", SCMP_SYS(umount2), {}},
        {"pivot_root", SCMP_SYS(pivot_root), {}},
        {"chroot", SCMP_SYS(chroot), {}},
        {"open_tree", SCMP_SYS(open_tree), {}},
        {"move_mount", SCMP_SYS(move_mount), {}},
        {"fsopen", SCMP_SYS(fsopen), {}},
        {"fsconfig", SCMP_SYS(fsconfig), {}},
        {"fsmount", SCMP_SYS(fsmount), {}},
        {"fspick", SCMP_SYS(fspick), {}},
        {"mount_setattr", SCMP_SYS(mount_setattr), {}},
        {"bpf", SCMP_SYS(bpf), {}},
        {"perf_event_open", SCMP_SYS(perf_event_open), {}},
        {"userfaultfd", SCMP_SYS(userfaultfd), {}},
        {"io_uring_setup", SCMP_SYS(io_uring_setup), {}},
        {"io_uring_enter", SCMP_SYS(io_uring_enter), {}},
        {"io_uring_register", SCMP_SYS(io_uring_register), {}},
        {"kexec_load", SCMP_SYS(kexec_load), {}},
        {"kexec_file_load", SCMP_SYS(kexec_file_load), {}},
        {"init_module", SCMP_SYS(init_module), {}},
        {"finit_module", SCMP_SYS(finit_module), {}},
        {"delete_module", SCMP_SYS(delete_module), {}},
        {"keyctl", SCMP_SYS(keyctl), {}},
        {"add_key", SCMP_SYS(add_key), {}},
        {"request_key", SCMP_SYS(request_key), {}},
        {"personality", SCMP_SYS(personality), {}},
    };
}

struct FilterRelease {
    void operator()(void* filter) const { seccomp_release(filter); }
};
using Filter = std::unique_ptr<void, FilterRelease>;

bool set_attribute(void* filter, scmp_filter_attr attribute, std::uint32_t value, const char* what,
                   std::string& error) {
    const int result = seccomp_attr_set(filter, attribute, value);
    if (result < 0) error = seccomp_failed(what, result);
    return result >= 0;
}

Filter build_filter(std::string& error) {
    Filter filter(seccomp_init(SCMP_ACT_ALLOW));
    if (!filter) {
        error = "cannot start the listener's seccomp filter";
        return nullptr;
    }
    if (!set_attribute(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS,
                       "cannot make the filter kill for a foreign architecture", error) ||
        !set_attribute(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1,
                       "cannot make the filter cover every thread", error)) {
        return nullptr;
    }
    for (const Rule& rule : forbidden()) {
        const int result = seccomp_rule_add_array(filter.get(), SCMP_ACT_KILL_PROCESS, rule.syscall,
                                                  static_cast<unsigned int>(rule.conditions.size()),
                                                  rule.conditions.data());
        if (result < 0) {
            error = seccomp_failed(std::string("cannot forbid ") + rule.name, result);
            return nullptr;
        }
    }
    const int result = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    if (result < 0) {
        error = seccomp_failed("cannot refuse clone3", result);
        return nullptr;
    }
    return filter;
}

bool load_filter(std::string& error) {
    const Filter filter = build_filter(error);
    if (!filter) return false;
    const int result = seccomp_load(filter.get());
    if (result < 0) {
        error = seccomp_failed("cannot load the listener's seccomp filter on every thread", result);
        return false;
    }
    return true;
}

}  // namespace

bool confine(const Confinement& confinement, std::string& error) {
    if (confinement.uid == 0 || confinement.gid == 0) {
        error = "cannot confine the listener to uid 0 or gid 0";
        return false;
    }
    return drop_bounding_set(error) && become_account(confinement, error) &&
           clear_capabilities(error) && set_process_flags(error) && load_filter(error);
}

void try_exec_for_test() {
    char program[] = "/bin/true";
    char* const argv[] = {program, nullptr};
    char* const envp[] = {nullptr};
    execve(program, argv, envp);
}

}  // namespace listener
