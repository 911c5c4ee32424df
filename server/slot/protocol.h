// What the spawner and a slot's init say to each other.
//
// A slot is one bubblewrap sandbox (its namespaces made once) that judges
// many messages in turn, one at a time. Its PID 1 is our init
// (fano-slot-init, run with --as-pid-1, so that the kernel shields it from
// signals sent inside the namespace). The init reads the challenge's seccomp
// program once from kFilterFd, then waits on kControlFd, a SOCK_SEQPACKET
// socket to the spawner, for Start records. For each one it forks; the child
// puts the three descriptors that came with the record on its standard
// input, output and error, closes everything else, takes the limits its
// command line names, adds the challenge's filter (filters stack on the
// slot's own) and executes kChallengePath in kWorkDir with an empty
// environment. The init waits for that process, answers with one End record,
// and waits for the next Start. Anything else on the socket (a record of
// another size, the wrong number of descriptors, truncated control data)
// or the socket's end makes the init exit, which ends the slot.
//
// The init's command line: kInitPath CPU_SECONDS MEMORY_BYTES OPEN_FILES,
// decimal. The challenge gets RLIMIT_CPU soft CPU_SECONDS and hard
// kCpuHardFactor times that, RLIMIT_AS and RLIMIT_NOFILE as named, and
// RLIMIT_CORE 0.
//
// What may wait on the socket: one record each way at most. The spawner
// sends a Start only to a slot with no challenge (at first, or once it
// has read the End of the last one), and the init sends one End per Start,
// so a socket never holds more than one of each. A Start that still finds
// no room waits in the spawner's queue (never taken for the init's end)
// until the socket has room or the prompt's timeout (--start-timeout)
// passes; then the slot is ended as one whose challenge wrote no prompt. The
// init has nothing else to do: its End waits in sendmsg until the spawner
// reads it or closes the socket (which ends the slot anyway).
#pragma once

#include <cstddef>
#include <cstdint>

namespace slot {

// Starts waiting in the spawner's queue for one slot at most, as above.
constexpr std::size_t kMostStarts = 1;

constexpr int kControlFd = 3;
constexpr int kFilterFd = 4;
// Where the slot's bubblewrap puts things: the init and the challenge
// binaries, and a directory holding corpus.txt and flag (a directory, so
// that a flag renamed into it while the slot lives is the one read).
constexpr const char* kInitPath = "/init";
constexpr const char* kChallengePath = "/challenge";
constexpr const char* kWorkDir = "/srv";

// The soft CPU limit sends SIGXCPU; a process that ignores it runs on to
// the hard limit, this many times the soft one, and SIGKILL. A SIGKILL
// before the soft limit was reached came from outside.
constexpr std::uint64_t kCpuHardFactor = 2;

// Spawner to init, with exactly three descriptors (SCM_RIGHTS): the
// challenge's standard input, output and error.
struct Start {
    std::uint64_t id;
};

// Init to spawner, once the process Start asked for has ended (or could not
// be started: wait_status then holds exit status 126 as waitpid reports it).
struct End {
    std::uint64_t id;
    std::int32_t wait_status;  // as waitpid() gives it
    std::uint32_t reserved;    // zero
    std::int64_t cpu_us;       // the process's user and system CPU time
};

}  // namespace slot
