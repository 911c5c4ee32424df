/*
 * Reads what the slots need into memory once, at construction, and writes the runtime directory
 * from there. Construction and `restore` share `put_all`; `put_flag` replaces the flag alone and
 * keeps `flag_` in step, so a later `restore` writes the newest flag.
 */
#include "server/supervisor/served_copies.h"

#include <sys/stat.h>
#include <unistd.h>

#include "challenge.h"
#include "server/supervisor/start_plan.h"

namespace server {
namespace {

// The directory slots see as their working directory: corpus.txt and flag.
constexpr const char* kFilesDir = "srv";

std::string files_entry(const char* name) { return std::string(kFilesDir) + "/" + name; }

std::string beside_this_program(const std::string& name) {
    char self[4096];
    const ssize_t got = readlink("/proc/self/exe", self, sizeof self - 1);
    if (got <= 0) return name;
    const std::string path(self, static_cast<std::size_t>(got));
    // "/opt/x/serve" gives "/opt/x/" plus `name`; with no slash, `rfind` gives npos, which plus 1
    // wraps to 0, leaving `name` alone.
    return path.substr(0, path.rfind('/') + 1) + name;
}

RuntimeDir make_runtime(const Settings& settings, const Ownership& owner) {
    std::string error;
    std::optional<RuntimeDir> made =
        RuntimeDir::make(settings.runtime_parent, settings.port, owner, error);
    if (!made) throw StartError(error);
    // The move empties the path left in `made`, so its destructor does not remove the directory.
    return std::move(*made);
}

}  // namespace

std::string init_binary(const Settings& settings) {
    return settings.init_binary.empty() ? beside_this_program("fano-slot-init")
                                        : settings.init_binary;
}

ServedCopies::ServedCopies(const Settings& settings, const Ownership& owner,
                           const std::string& flag)
    : runtime_(make_runtime(settings, owner)), flag_(flag) {
    // `runtime_` is already made here, so a StartError from this body destroys it, which removes
    // the directory again.
    copies_ = {{"challenge", read_start_file(settings.binary), 0750},
               {"init", read_start_file(init_binary(settings)), 0750},
               {files_entry(challenge::kCorpusPath),
                read_start_file(settings.dir + "/" + challenge::kCorpusPath), 0640}};
    std::string error;
    if (!put_all(error)) throw StartError(error);
}

std::string ServedCopies::corpus() const {
    return runtime_.at(files_entry(challenge::kCorpusPath));
}

spawner::SlotPaths ServedCopies::slot_paths(const Settings& settings) const {
    return {runtime_.at("init"), runtime_.at("challenge"), runtime_.at(kFilesDir),
            settings.dynamic};
}

// The directory of the slots' files if it is missing, every copy, and the
// flag served now.
bool ServedCopies::put_all(std::string& error) {
    // `add_directory` fails on a name that exists, so it is called only when nothing is there.
    struct stat files {};
    if (lstat(runtime_.at(kFilesDir).c_str(), &files) != 0 &&
        !runtime_.add_directory(kFilesDir, error)) {
        return false;
    }
    for (const Copy& copy : copies_) {
        if (!runtime_.install(copy.name, copy.bytes, copy.mode, error)) return false;
    }
    return runtime_.install(files_entry("flag"), flag_, 0640, error);
}

// Looks only for the names: a copy whose bytes were altered still counts as there.
bool ServedCopies::intact() const {
    struct stat found {};
    for (const Copy& copy : copies_) {
        if (lstat(runtime_.at(copy.name).c_str(), &found) != 0) return false;
    }
    return lstat(runtime_.at(files_entry("flag")).c_str(), &found) == 0;
}

// The directory comes first, since `put_all` writes into it; if it still stands, every copy is
// installed over the old one.
bool ServedCopies::restore(std::string& error) { return runtime_.restore(error) && put_all(error); }

// By rename into the directory the slots see.
bool ServedCopies::put_flag(const std::string& flag, std::string& error) {
    if (!runtime_.install(files_entry("flag"), flag, 0640, error)) return false;
    // Set only once the file is in place: after a failed install, memory still holds the flag
    // served before.
    flag_ = flag;
    return true;
}

}  // namespace server
