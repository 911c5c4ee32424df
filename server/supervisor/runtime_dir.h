// The directory the service serves from: copies of the challenge binary,
// the corpus and the flag, readable by root and the service's group only,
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

class RuntimeDir {
public:
    // Makes the directory, owned by root and group `gid`, mode 0750.
    // nullopt and `error` set when it cannot, or when a live instance
    // holds it.
    static std::optional<RuntimeDir> make(const std::string& parent, unsigned port, gid_t gid,
                                          std::string& error);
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

    // Makes the directory `name` inside it, owned by root and the group,
    // mode 0750.
    bool add_directory(std::string_view name, std::string& error);

    // Puts `bytes` in as `name`, mode `mode`, group `gid`, through a new
    // temporary file and a rename, so that a reader sees the old or the new
    // file, never half of one.
    bool install(std::string_view name, std::string_view bytes, mode_t mode, std::string& error);

private:
    RuntimeDir(std::string path, gid_t gid) : path_(std::move(path)), gid_(gid) {}
    bool hand_over(std::string& error);
    std::string path_;
    gid_t gid_;
};

// A whole file's bytes; nullopt and `error` set when it cannot be read.
std::optional<std::string> read_whole(const std::string& path, std::string& error);

}  // namespace server
