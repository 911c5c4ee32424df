#include "server/listener/turns.h"

#include <algorithm>
#include <cassert>

namespace server {

std::size_t Turns::ahead_of_next(const std::string& peer, std::size_t enough) const {
    const auto found = queues_.find(peer);
    const std::size_t own = found == queues_.end() ? 0 : found->second.size();
    // The new message is served in turn own + 1: every turn before it, and
    // that turn's messages of the peers ahead of it (all of them, at most).
    std::size_t ahead = 0;
    for (std::size_t turn = 0; turn <= own && turn < at_least_.size() && ahead < enough; ++turn) {
        ahead += at_least_[turn];
    }
    return std::min(ahead, enough);
}

void Turns::push(const std::string& peer, std::uint64_t place) {
    std::deque<std::uint64_t>& queue = queues_[peer];
    if (queue.empty()) turns_.push_back(peer);
    queue.push_back(place);
    if (at_least_.size() < queue.size()) at_least_.push_back(0);
    ++at_least_[queue.size() - 1];
    const bool fresh = peer_of_.emplace(place, peer).second;
    assert(fresh);
    (void)fresh;
}

std::uint64_t Turns::pop() {
    assert(!turns_.empty());
    const std::string peer = std::move(turns_.front());
    turns_.pop_front();
    std::deque<std::uint64_t>& queue = queues_[peer];
    const std::uint64_t place = queue.front();
    count_down(queue.size());
    queue.pop_front();
    if (queue.empty()) {
        queues_.erase(peer);
    } else {
        turns_.push_back(peer);
    }
    peer_of_.erase(place);
    return place;
}

bool Turns::cancel(std::uint64_t place) {
    const auto found = peer_of_.find(place);
    if (found == peer_of_.end()) return false;
    const std::string peer = std::move(found->second);
    peer_of_.erase(found);
    std::deque<std::uint64_t>& queue = queues_[peer];
    count_down(queue.size());
    std::erase(queue, place);
    if (queue.empty()) {
        queues_.erase(peer);
        std::erase(turns_, peer);
    }
    return true;
}

// A peer that had `was` messages waiting has one fewer.
void Turns::count_down(std::size_t was) {
    assert(was > 0 && was <= at_least_.size() && at_least_[was - 1] > 0);
    --at_least_[was - 1];
    while (!at_least_.empty() && at_least_.back() == 0) at_least_.pop_back();
}

}  // namespace server
