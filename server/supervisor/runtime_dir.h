// The directory the service serves from: copies of the challenge binary,
// the corpus and the flag, readable by root and the service's group only
// (by the starting user only, for a service started without root),
// so that what was checked at start is what is served, and an edit of the
// deployment while serving changes nothing (except the flag, which is
// copied anew when it changes).
//
// Its place is fixed by the port (PARENT/fano-serve-PORT), so that a start
// after a crash finds what the dead instance left and removes it; a live
// instance's directory is refused.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace server {

// Who owns the directory and everything in it: root, with the group of
// the sandboxes' account, which may read; or, for a service started
// without root, the starting user alone, since its group is no account's
// own and the group's bits are cleared from every mode.
struct Ownership {
    uid_t uid;
    gid_t gid;
    bool group_reads;
};

class RuntimeDir {
public:
    // Makes the directory, of `owner`, mode 0750 (0700 when the group may
    // not read). nullopt and `error` set when it cannot, or when a live
    // instance holds it.
    static std::optional<RuntimeDir> make(const std::string& parent, unsigned port,
                                          const Ownership& owner, std::string& error);
    RuntimeDir(RuntimeDir&& other) noexcept;
    RuntimeDir& operator=(RuntimeDir&&) = delete;
    RuntimeDir(const RuntimeDir&) = delete;
    ~RuntimeDir();  // removes it and everything in it

    const std::string& path() const { return path_; }
    // The path of `name` inside it.
    std::string at(std::string_view name) const;

    // Makes the directory again, empty but for the pid file, when it is
    // gone (someone removed it while the service ran); true when it is
    // there. False, and `error`, when it cannot be, or when something else
    // took its place.
    bool restore(std::string& error);

    // Makes the directory `name` inside it, of the same owner, mode 0750
    // (or 0700).
    bool add_directory(std::string_view name, std::string& error);

    // Puts `bytes` in as `name`, mode `mode` (less the group's bits when
    // it may not read), of the same owner, through a new
    // temporary file and a rename, so that a reader sees the old or the new
    // file, never half of one.
    bool install(std::string_view name, std::string_view bytes, mode_t mode, std::string& error);

private:
    RuntimeDir(std::string path, const Ownership& owner) : path_(std::move(path)), owner_(owner) {}
    bool hand_over(std::string& error);
    mode_t mode_of(mode_t asked) const { return owner_.group_reads ? asked : asked & 0700; }
    std::string path_;
    Ownership owner_;
};

}  // namespace server
