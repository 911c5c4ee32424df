/*
 * Reads the flag file and sorts each look by comparing it with the flag served and the refusal
 * last told. A look leaves `served_` alone, so a changed flag is reported again at each look until
 * `serve` is called with it.
 */
#include "server/supervisor/flag_watch.h"

#include "deployment_files/files.h"
#include "server/supervisor/protocol.h"

namespace server {

FlagFile read_flag_file(const std::string& path) {
    const deployment::Read file = deployment::read_file(path, supervisor::kMostFlag);
    if (!file.problem.empty()) return {"", "cannot read " + path + ": " + file.problem};
    const std::string bytes(file.bytes.view());
    const deployment::Flag flag = deployment::read_flag(bytes);
    if (!flag.problem.empty()) return {bytes, "the flag in " + path + " " + flag.problem};
    return {bytes, ""};
}

FlagWatch::Look FlagWatch::look() {
    FlagFile file = read_flag_file(path_);
    if (file.problem.empty()) {
        const bool was_refused = !refused_.empty();
        refused_.clear();
        if (file.bytes != served_) return {Look::Found::changed, std::move(file.bytes), ""};
        return {was_refused ? Look::Found::restored : Look::Found::same, "", ""};
    }
    // The bytes are in the key so that two bad flags refused for the same reason are each told.
    std::string key = file.problem + '\n' + file.bytes;
    if (key == refused_) return {};
    refused_ = std::move(key);
    return {Look::Found::refused, "", std::move(file.problem)};
}

}  // namespace server
