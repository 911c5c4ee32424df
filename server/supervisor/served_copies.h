// The served copies: the challenge binary, the slots' init, the corpus and
// the flag, copied into the runtime directory (server/supervisor/
// runtime_dir.h) and served from there, so that what was checked at start
// is what is served, and an edit of the deployment while serving changes
// nothing but the flag. The copies are kept in memory too, so that a
// runtime directory removed while serving is put back as it was checked at
// start.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "server/settings.h"
#include "server/spawner/bubblewrap.h"
#include "server/supervisor/runtime_dir.h"

namespace server {

// The slots' init: --init, or fano-slot-init beside this program.
std::string init_binary(const Settings& settings);

class ServedCopies {
public:
    // Makes the runtime directory of `owner` and puts every copy and
    // `flag` in; throws StartError (start_plan.h) when it cannot.
    ServedCopies(const Settings& settings, const Ownership& owner, const std::string& flag);

    // The path of the copy of the corpus, and of the runtime directory.
    std::string corpus() const;
    const std::string& path() const { return runtime_.path(); }
    // What a slot is made of, in the runtime directory.
    spawner::SlotPaths slot_paths(const Settings& settings) const;

    // Whether every copy is still there.
    bool intact() const;
    // Puts the directory and every copy back; false and `error` when it
    // cannot.
    bool restore(std::string& error);
    // Serves `flag` from now: the next challenge to open it reads it whole.
    bool put_flag(const std::string& flag, std::string& error);

private:
    struct Copy {
        std::string name;
        std::string bytes;
        mode_t mode;
    };
    bool put_all(std::string& error);

    RuntimeDir runtime_;
    std::vector<Copy> copies_;
    std::string flag_;
};

}  // namespace server
