// The service's accounts: the sandboxes' own (the spawner runs as it too)
// and the listener's own, each checked before anything runs as it. A
// service started without root has neither: everything runs as the
// starting user, which holds no privilege to switch.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace supervisor {

struct Account {
    uid_t uid;
    gid_t gid;
};

// A reason not to start, one line.
struct AccountError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The sandboxes' account: its own, not root, not nobody, running no
// process, and with a group no other account shares (the group may read
// the flag's copy). Throws AccountError naming what is wrong.
Account sandbox_account(const std::string& user);

// The listener's account: not root, not nobody, not the sandboxes'.
Account listener_account(const std::string& user, const Account& sandboxes);

// Whether the service was started without root: then it switches no
// account, and the listener, the spawner and the sandboxes all run as the
// starting user.
bool without_root();

// The starting user's account, for a service started without root: there
// is no other to become, so `user` and `listener_user` (--user and
// --listener-user; empty when not given) may name no one else. Throws
// AccountError naming the option.
Account starting_account(const std::string& user, const std::string& listener_user);

// How the log names the sandboxes' user: `user`, or the starting user's
// name (its uid when it has none) where `user` is empty.
std::string account_name(const std::string& user);

// The live processes of `uid` now.
std::size_t processes_of(uid_t uid);

// In a child about to run as `account`: drops the supplementary groups,
// then the group, then the user, each read back (server/account_switch.h). Started without root,
// the process must be `account` already, and drops whatever capabilities the starting user held
// instead. Async-signal-safe; false on any failure.
bool become(const Account& account);

// Whether `account` may read `path` (checked in a child that becomes it).
bool reaches(const Account& account, const std::string& path);

}  // namespace supervisor
