// Switching a process to an account for good, the one way the service
// does it (the supervisor's children, the listener's confinement): the
// supplementary groups cleared, then the real, effective and saved group
// id, then the user id, and every step read back, as a switch that
// silently did less (a saved id left at 0, a group kept) would leave a
// way back to root.
#pragma once

#include <sys/types.h>

namespace server {

enum class Switch {
    done,
    groups,     // setgroups failed, or a supplementary group is left
    group,      // setresgid failed
    user,       // setresuid failed
    unchanged,  // an id read back is not the account's
};

// As root: becomes `uid` and `gid`. Async-signal-safe (a child between
// fork and exec may call it); errno tells why a call failed.
Switch switch_account(uid_t uid, gid_t gid);

// The process is `uid` and `gid` in its real, effective and saved ids.
bool is_account(uid_t uid, gid_t gid);

// A phrase for a failed switch, naming the step, for an error line.
const char* describe(Switch failed);

}  // namespace server
