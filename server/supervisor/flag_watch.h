// The flag watch: the flag file looked at again and again (every second,
// by the supervisor), and what the look found. A mounted secret rotates
// by a swapped symbolic link; whatever is at the path is read as an
// untrusted file (deployment::read_file: a regular file of at most
// kMostFlag bytes, opened without waiting). A flag that is refused, or
// cannot be read, is never served: the flag served before stays, so a bad
// rotation cannot take the event down. No reason it gives holds the
// flag's bytes.
#pragma once

#include <string>

namespace server {

// A flag file as read: its bytes, and why it may not be served; no
// problem when it may be.
struct FlagFile {
    std::string bytes;
    std::string problem;
};
FlagFile read_flag_file(const std::string& path);

class FlagWatch {
public:
    // `served`: the flag file's bytes served from the start.
    FlagWatch(std::string path, std::string served)
        : path_(std::move(path)), served_(std::move(served)) {}

    struct Look {
        enum class Found {
            same,      // the flag served, or a refusal already told
            changed,   // a new flag to serve: `bytes`
            refused,   // a new refusal: `reason`
            restored,  // the flag served is mounted again after a refusal
        };
        Found found = Found::same;
        std::string bytes;
        std::string reason;
    };
    // Reads the file once. A refusal is told once for each refused
    // content, however often it is looked at; putting back the flag
    // served ends it as a new flag would, so that nothing still says a
    // refused flag is mounted.
    Look look();

    // The new flag of the last look is served now, under the next
    // generation.
    void serve(const std::string& bytes) {
        served_ = bytes;
        ++generation_;
    }
    // How many times the flag changed: 0 for the flag at start.
    unsigned generation() const { return generation_; }

private:
    std::string path_;
    std::string served_;
    unsigned generation_ = 0;
    std::string refused_;  // the refusal told last, with the content refused
};

}  // namespace server
