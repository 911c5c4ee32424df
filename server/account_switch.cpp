/*
 * Turns a root process into an account and reports the first step that failed. Success rests on
 * ids read back, not on the calls' return values alone.
 */
#include "server/account_switch.h"

#include <grp.h>
#include <unistd.h>

namespace server {

bool is_account(uid_t uid, gid_t gid) {
    uid_t real, effective, saved;
    gid_t real_group, effective_group, saved_group;
    return getresuid(&real, &effective, &saved) == 0 &&
           getresgid(&real_group, &effective_group, &saved_group) == 0 && real == uid &&
           effective == uid && saved == uid && real_group == gid && effective_group == gid &&
           saved_group == gid;
}

Switch switch_account(uid_t uid, gid_t gid) {
    if (setgroups(0, nullptr) != 0) return Switch::groups;
    // With size 0, getgroups only returns the count, so both a group left over and a failed call
    // (-1) end here.
    if (getgroups(0, nullptr) != 0) return Switch::groups;
    if (setresgid(gid, gid, gid) != 0) return Switch::group;
    // The uid goes last: without root, setgroups and setresgid would be refused.
    if (setresuid(uid, uid, uid) != 0) return Switch::user;
    return is_account(uid, gid) ? Switch::done : Switch::unchanged;
}

const char* describe(Switch failed) {
    switch (failed) {
        case Switch::done:
            return "switched";
        case Switch::groups:
            return "cannot clear the supplementary groups";
        case Switch::group:
            return "cannot set the real, effective and saved gid";
        case Switch::user:
            return "cannot set the real, effective and saved uid";
        case Switch::unchanged:
            // Leaves the switch to share the final return.
            break;
    }
    return "the uid or gid did not change to the account's";
}

}  // namespace server
