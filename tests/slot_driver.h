// Drives a slot (server/slot/protocol.h) as the spawner does: bubblewrap's
// slot command run as the sandbox's account, the slot's program on
// spawner::kSlotFilterFd, the challenge's on slot::kFilterFd, and one Start
// record with three fresh pipes per message. For the slot tests and the
// slot benchmark.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/slot/protocol.h"

namespace slot_driver {

// The account the tests' sandboxes run as, made if missing.
struct Account {
    uid_t uid;
    gid_t gid;
};
std::optional<Account> sandbox_account(std::string& error);

struct Programs {
    std::vector<unsigned char> slot;
    std::vector<unsigned char> challenge;
};
std::optional<Programs> production_programs(std::string& error);

// What one message came to.
struct Judged {
    bool ended = false;  // an End came back, for this message's id
    slot::End end{};
    std::string output;
    std::string errors;
};

class Slot {
public:
    // Starts `argv` (bubblewrap's slot command) as `account`; started()
    // says whether it could.
    Slot(const std::vector<std::string>& argv, const Account& account, const Programs& programs);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    bool started() const { return bubblewrap_ > 0; }

    // Sends `message` as the whole input of one challenge process, reads
    // its output to the end and its End record (within 30 s). With
    // `outlive`, the input stays open, and once the prompt is read the
    // challenge process is killed from outside, as a wall limit would.
    Judged judge(std::uint64_t id, std::string_view message, bool outlive = false);

    // A record of `size` bytes with `count` descriptors (of /dev/null).
    bool send_raw(std::size_t size, int count);
    void close_control();
    // bubblewrap's wait status once it has ended (within 30 s), or nullopt.
    std::optional<int> wait_end();

private:
    pid_t challenge_process() const;
    bool send_fds(const void* data, std::size_t size, const int* fds, int count);

    pid_t bubblewrap_ = -1;
    int control_ = -1;
    int status_ = 0;
    bool waited_ = false;
};

// The challenge run bare: fork, exec in `dir`, `message` on its input, no
// sandbox. Returns its output.
std::string run_bare(const std::string& binary, const std::string& dir, std::string_view message);

}  // namespace slot_driver
