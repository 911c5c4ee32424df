// The one way the service builds a seccomp filter: a policy is a table of
// rules and what happens to every other call, and libseccomp turns it into
// a BPF program (for bubblewrap's --seccomp and a slot's init) or loads it
// into the calling process. The policies themselves live beside what they
// confine: server/slot/policy.h (a slot's init and the challenge),
// server/spawner/confine.h, server/listener/confine.h.
//
// Every policy kills the process for a system call made as another
// architecture (x32, and 32-bit int 0x80 where the kernel has it), so that
// no rule can be stepped around under another number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <seccomp.h>

namespace server::seccomp {

// A system call and what the filter does with it when its arguments match
// every condition (always, when there are none).
struct Rule {
    const char* name;
    int syscall;
    std::uint32_t action;
    std::vector<scmp_arg_cmp> conditions;
};

struct Policy {
    std::vector<Rule> rules;
    std::uint32_t otherwise;  // for every call no rule names
    // Loaded into every thread of the process at once (TSYNC).
    bool every_thread = false;
};

scmp_arg_cmp argument_is(unsigned int argument, std::uint64_t value);
// The argument has none of the bits of `bits` set.
scmp_arg_cmp argument_lacks(unsigned int argument, std::uint64_t bits);

Rule allow(const char* name, int syscall, std::vector<scmp_arg_cmp> conditions = {});
// Fails with ENOSYS: for probes glibc makes and copes with failing (rseq at
// a thread's start, clone3 before it falls back to clone).
Rule refuse(const char* name, int syscall);
Rule kill(const char* name, int syscall, std::vector<scmp_arg_cmp> conditions = {});

// `policy` as a BPF program for the machine's own architecture. On failure
// (libseccomp refuses a rule, the kernel lacks an action, a memfd cannot
// be made) returns nullopt and sets `error` to a sentence naming the step.
std::optional<std::vector<unsigned char>> program(const Policy& policy, std::string& error);

// Loads `policy` into the calling process (no_new_privs must be set
// already, or the process hold CAP_SYS_ADMIN); fails as program() does.
bool load(const Policy& policy, std::string& error);

}  // namespace server::seccomp
