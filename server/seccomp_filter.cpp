#include "server/seccomp_filter.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace server::seccomp {
namespace {

// libseccomp's failures are negative error numbers.
std::string failure(const std::string& step, int result) {
    return "seccomp: " + step + ": " + std::strerror(-result);
}

struct FilterRelease {
    void operator()(void* filter) const { seccomp_release(filter); }
};
using Filter = std::unique_ptr<void, FilterRelease>;

bool set_attribute(void* filter, scmp_filter_attr attribute, std::uint32_t value, const char* what,
                   std::string& error) {
    const int result = seccomp_attr_set(filter, attribute, value);
    if (result < 0) error = failure(what, result);
    return result >= 0;
}

Filter build(const Policy& policy, std::string& error) {
    Filter filter(seccomp_init(policy.otherwise));
    if (!filter) {
        error = "seccomp: cannot start a filter with that default action";
        return nullptr;
    }
    if (!set_attribute(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS,
                       "cannot kill for a foreign architecture", error) ||
        (policy.every_thread && !set_attribute(filter.get(), SCMP_FLTATR_CTL_TSYNC, 1,
                                               "cannot cover every thread", error))) {
        return nullptr;
    }
    for (const Rule& rule : policy.rules) {
        const int result = seccomp_rule_add_array(filter.get(), rule.action, rule.syscall,
                                                  static_cast<unsigned int>(rule.conditions.size()),
                                                  rule.conditions.data());
        if (result < 0) {
            error = failure(std::string("cannot add the rule for ") + rule.name, result);
            return nullptr;
        }
    }
    return filter;
}

// Closes the descriptor it holds, once.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// All bytes of `fd` from its start.
std::optional<std::vector<unsigned char>> read_back(int fd, std::string& error) {
    std::vector<unsigned char> bytes;
    unsigned char buffer[4096];
    for (;;) {
        const ssize_t got = pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = std::string("seccomp: cannot read the program back: ") + std::strerror(errno);
            return std::nullopt;
        }
        if (got == 0) return bytes;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
}

}  // namespace

scmp_arg_cmp argument_is(unsigned int argument, std::uint64_t value) {
    return {argument, SCMP_CMP_EQ, value, 0};
}

scmp_arg_cmp argument_lacks(unsigned int argument, std::uint64_t bits) {
    return {argument, SCMP_CMP_MASKED_EQ, bits, 0};
}

Rule allow(const char* name, int syscall, std::vector<scmp_arg_cmp> conditions) {
    return {name, syscall, SCMP_ACT_ALLOW, std::move(conditions)};
}

Rule refuse(const char* name, int syscall) { return {name, syscall, SCMP_ACT_ERRNO(ENOSYS), {}}; }

Rule kill(const char* name, int syscall, std::vector<scmp_arg_cmp> conditions) {
    return {name, syscall, SCMP_ACT_KILL_PROCESS, std::move(conditions)};
}

std::optional<std::vector<unsigned char>> program(const Policy& policy, std::string& error) {
    const Filter filter = build(policy, error);
    if (!filter) return std::nullopt;
    const Descriptor memory(memfd_create("seccomp", MFD_CLOEXEC));
    if (memory.get() < 0) {
        error = std::string("seccomp: cannot make a memfd: ") + std::strerror(errno);
        return std::nullopt;
    }
    const int result = seccomp_export_bpf(filter.get(), memory.get());
    if (result < 0) {
        error = failure("cannot export the program", result);
        return std::nullopt;
    }
    return read_back(memory.get(), error);
}

bool load(const Policy& policy, std::string& error) {
    const Filter filter = build(policy, error);
    if (!filter) return false;
    const int result = seccomp_load(filter.get());
    if (result < 0) {
        error = failure("cannot load the filter", result);
        return false;
    }
    return true;
}

}  // namespace server::seccomp
