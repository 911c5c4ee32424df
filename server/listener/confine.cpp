#include "server/listener/confine.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "server/account_switch.h"
#include "server/seccomp_filter.h"

namespace listener {
namespace {

std::string failed(const std::string& step) { return step + ": " + std::strerror(errno); }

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

// Root becomes the account, groups first, uid last; anyone else must be
// the account already.
bool become_account(const Confinement& confinement, std::string& error) {
    if (geteuid() != 0) {
        if (server::is_account(confinement.uid, confinement.gid)) return true;
        error = "cannot become uid " + std::to_string(confinement.uid) + " and gid " +
                std::to_string(confinement.gid) + ": the process is neither root nor that account";
        return false;
    }
    const server::Switch switched = server::switch_account(confinement.uid, confinement.gid);
    if (switched == server::Switch::done) return true;
    const std::string step = std::string(server::describe(switched)) + " (uid " +
                             std::to_string(confinement.uid) + ", gid " +
                             std::to_string(confinement.gid) + ")";
    error = switched == server::Switch::unchanged ? step : failed(step);
    return false;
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

// What kills the listener; confine.h says why each.
server::seccomp::Policy listener_policy() {
    using server::seccomp::kill;
    // clone is forbidden unless its flags (argument 0) hold CLONE_THREAD.
    const scmp_arg_cmp no_thread{0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, 0};
    return {{
                kill("execve", SCMP_SYS(execve)),
                kill("execveat", SCMP_SYS(execveat)),
                kill("fork", SCMP_SYS(fork)),
                kill("vfork", SCMP_SYS(vfork)),
                kill("clone", SCMP_SYS(clone), {no_thread}),
                kill("ptrace", SCMP_SYS(ptrace)),
                kill("process_vm_readv", SCMP_SYS(process_vm_readv)),
                kill("process_vm_writev", SCMP_SYS(process_vm_writev)),
                kill("kcmp", SCMP_SYS(kcmp)),
                kill("pidfd_getfd", SCMP_SYS(pidfd_getfd)),
                kill("unshare", SCMP_SYS(unshare)),
                kill("setns", SCMP_SYS(setns)),
                kill("mount", SCMP_SYS(mount)),
                kill("umount2", SCMP_SYS(umount2)),
                kill("pivot_root", SCMP_SYS(pivot_root)),
                kill("chroot", SCMP_SYS(chroot)),
                kill("open_tree", SCMP_SYS(open_tree)),
                kill("move_mount", SCMP_SYS(move_mount)),
                kill("fsopen", SCMP_SYS(fsopen)),
                kill("fsconfig", SCMP_SYS(fsconfig)),
                kill("fsmount", SCMP_SYS(fsmount)),
                kill("fspick", SCMP_SYS(fspick)),
                kill("mount_setattr", SCMP_SYS(mount_setattr)),
                kill("bpf", SCMP_SYS(bpf)),
                kill("perf_event_open", SCMP_SYS(perf_event_open)),
                kill("userfaultfd", SCMP_SYS(userfaultfd)),
                kill("io_uring_setup", SCMP_SYS(io_uring_setup)),
                kill("io_uring_enter", SCMP_SYS(io_uring_enter)),
                kill("io_uring_register", SCMP_SYS(io_uring_register)),
                kill("kexec_load", SCMP_SYS(kexec_load)),
                kill("kexec_file_load", SCMP_SYS(kexec_file_load)),
                kill("init_module", SCMP_SYS(init_module)),
                kill("finit_module", SCMP_SYS(finit_module)),
                kill("delete_module", SCMP_SYS(delete_module)),
                kill("keyctl", SCMP_SYS(keyctl)),
                kill("add_key", SCMP_SYS(add_key)),
                kill("request_key", SCMP_SYS(request_key)),
                kill("personality", SCMP_SYS(personality)),
                server::seccomp::refuse("clone3", SCMP_SYS(clone3)),
            },
            SCMP_ACT_ALLOW,
            true};
}

bool load_filter(std::string& error) {
    if (server::seccomp::load(listener_policy(), error)) return true;
    error = "the listener's filter, on every thread: " + error;
    return false;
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
