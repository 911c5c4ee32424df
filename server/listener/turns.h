// Messages waiting for a sandbox, each by its place (a number unique to
// it), served in turns by peer (an IPv4 address, an IPv6 prefix, or with
// tickets a team: see team_key in peer.h): one message from a peer with
// nothing waiting goes before the next of a peer that already has messages
// waiting.
//
// It also answers how long a new message would wait, in messages served
// before it, so that admission can be decided by a message's place in
// turn and not by the queue's length: a crowd that fills the queue from a
// few hundred addresses must not keep out a player's one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace server {

class Turns {
public:
    // How many messages would be served before one more of `peer`'s, if it
    // came now: `peer`'s own, and each other waiting peer's up to one more
    // than `peer` has waiting. The new message's own turn is counted whole,
    // so this is never less than the true count and never more than it by
    // as many as the peers waiting. Stops counting at `enough`.
    std::size_t ahead_of_next(const std::string& peer, std::size_t enough) const;

    // Queues `place` for `peer`; places are unique.
    void push(const std::string& peer, std::uint64_t place);
    // Takes the next place in turn out of the queue. Not when empty().
    std::uint64_t pop();
    // Takes `place` out wherever it is; false when it is not waiting.
    bool cancel(std::uint64_t place);

    std::size_t size() const { return peer_of_.size(); }
    bool empty() const { return peer_of_.empty(); }

private:
    void count_down(std::size_t was);

    // Each peer's waiting places in order, and the peers in turn.
    std::map<std::string, std::deque<std::uint64_t>> queues_;
    std::deque<std::string> turns_;
    std::map<std::uint64_t, std::string> peer_of_;
    // at_least_[n - 1]: how many peers have n or more messages waiting; so
    // the sum of its first n entries is what n turns round serve.
    std::vector<std::size_t> at_least_;
};

}  // namespace server
