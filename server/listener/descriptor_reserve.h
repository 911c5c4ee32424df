// Room kept in the listener's descriptor table for the records that bring
// descriptors: a sandbox's pipes from the spawner, a new spawner's socket
// from the supervisor.
//
// Players can fill the table: accepting then fails (EMFILE) and the
// listener pauses, which is harmless. But a record that arrives while the
// table is full loses its descriptors on the way in (MSG_CTRUNC), and the
// listener would read it as malformed: the spawner lost, or the service
// stopped for a notice it could not take. So the listener keeps a few
// descriptors open on /dev/null and lets them go just before each such
// read, taking them back after it.
#pragma once

#include <cstddef>
#include <vector>

namespace server {

class DescriptorReserve {
public:
    // Room for `count` descriptors, taken now.
    explicit DescriptorReserve(std::size_t count);
    ~DescriptorReserve();
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    // `receive()`'s result, with the room free while it runs.
    template <class Receive>
    auto around(Receive&& receive) {
        release();
        auto result = receive();
        take();
        return result;
    }

    // Descriptors held now: fewer than asked while the table stays full.
    std::size_t held() const { return held_.size(); }

private:
    void release();
    void take();

    std::size_t count_;
    std::vector<int> held_;
};

}  // namespace server
