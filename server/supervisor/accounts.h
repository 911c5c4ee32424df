// The service's accounts: the sandboxes' own (the spawner runs as it too)
// and the listener's own, each checked before anything runs as it.
#pragma once

#include <sys/types.h>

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

// In a child about to run as `account`: drops the supplementary groups,
// then the group, then the user. Async-signal-safe; false on any failure.
bool become(const Account& account);

// Whether `account` may read `path` (checked in a child that becomes it).
bool reaches(const Account& account, const std::string& path);

}  // namespace supervisor
