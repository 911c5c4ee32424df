// What the listener and the spawner say to each other over their
// SOCK_SEQPACKET socket (server/channel.h carries the records).
//
// The listener asks for sandboxes and for their end; the spawner, the only
// process that starts them, answers. Nothing the listener sends names a
// path, an argument or a descriptor: the spawner decides everything about
// a sandbox, and the listener can only ask for one, or ask that one it was
// lent be ended. The spawner caps the sandboxes asked for and not yet
// granted at the most it may run; a listener that asks for more is cut off.
//
// Neither side ever waits on the socket: what does not fit waits in the
// sender's queue, in order, and goes once the socket has room (a full
// socket is never taken for the other side's end; how much fits is the
// kernel's business and varies by host). What may wait is bounded by the
// protocol itself, `most` being the sandboxes the spawner may run at once:
//
//   asks     at most `most` sandbox asks not yet answered, plus one end
//            ask per sandbox lent and not yet reported ended.
//   tells    a grant or a refusal per sandbox ask, an end per sandbox
//            lent: at most twice `most`. While tells wait, a state or a
//            failure joins no queue: only the newest of each is kept, and
//            it goes after the others (it says all there is to say).
//
// More waiting than that is the other side breaking the protocol, and
// ends the channel. A side whose waiting records make no progress for
// kListenerPatience is taken as gone, and the channel ends: each side logs
// why it ends the channel, once.
#pragma once

#include <chrono>
#include <cstdint>

namespace spawner {

// Long enough that a listener stalled by a flood, a page-in or a noisy
// neighbour for a second or two loses nothing; short enough that a
// listener that is stopped for good has its sandboxes ended and its
// spawner replaced before players notice more than a pause.
constexpr std::chrono::milliseconds kListenerPatience{10000};

enum class AskKind : std::uint32_t {
    // A sandbox, when one is ready; `value` is the listener's place.
    sandbox = 1,
    // End the lent sandbox `value` now (its wall limit, or the service
    // stopping); its end is still reported.
    end = 2,
};

struct Ask {
    AskKind kind;
    std::uint32_t reserved;  // zero
    std::uint64_t value;
};

enum class TellKind : std::uint32_t {
    // The sandbox for `place`, named `id`, comes with three descriptors:
    // the challenge's standard input (to write the message to), output and
    // error (to read). The challenge has written exactly the prompt, which
    // was read here.
    granted = 1,
    // No sandbox for `place`: the pool is broken or stopping.
    refused = 2,
    // Sandbox `id` has ended: `wait_status` as waitpid() gives it (the
    // challenge's, or the slot's when the whole slot ended), `cpu_us` the
    // challenge's CPU time when known, else -1.
    ended = 3,
    // How the pool stands, sent when it changes.
    state = 4,
    // No challenge has written its prompt yet, and one failed: `detail`
    // says why (it never holds what the challenge wrote).
    failed = 5,
};

struct Tell {
    TellKind kind;
    std::int32_t wait_status;
    std::uint64_t place;
    std::uint64_t id;
    std::int64_t cpu_us;
    std::uint32_t warm;     // challenges ready to be granted
    std::uint32_t running;  // sandboxes lent and not yet ended
    std::uint32_t broken;   // 1 while starts keep failing
    std::uint32_t reserved;
    char detail[200];  // NUL-terminated, for `failed`
};

// A record of `kind` naming `place` and `id`, everything else zero.
inline Tell tell_of(TellKind kind, std::uint64_t place, std::uint64_t id) {
    Tell tell{};
    tell.kind = kind;
    tell.place = place;
    tell.id = id;
    return tell;
}

}  // namespace spawner
