#include "server/listener/descriptor_reserve.h"

#include <fcntl.h>
#include <unistd.h>

namespace server {

DescriptorReserve::DescriptorReserve(std::size_t count) : count_(count) { take(); }

DescriptorReserve::~DescriptorReserve() { release(); }

void DescriptorReserve::release() {
    for (const int fd : held_) close(fd);
    held_.clear();
}

// What cannot be taken back now (the table is full again) is tried again
// at the next read.
void DescriptorReserve::take() {
    while (held_.size() < count_) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        held_.push_back(fd);
    }
}

}  // namespace server
