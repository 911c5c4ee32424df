// The service's log: one logfmt line per connection and per event, on a
// descriptor that may be slow or stuck (a pipe nobody reads), without ever
// slowing the event loop.
//
// Lines go into a bounded queue that a writer thread drains with ordinary
// blocking writes: the descriptor is shared with whatever started the
// service, so its mode is left alone. When the queue is full a line is
// dropped and counted, and the count is logged as soon as there is room.
//
// At the end the writer gets a deadline, not for ever: a reader that has
// stalled must not hold the service's stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace server {

class LogWriter {
public:
    // How long the end waits for the writer when nobody says.
    static constexpr std::chrono::milliseconds kDeadline{1000};
    // How long the last line, with the count of what was dropped at the
    // end, waits for the log to take it.
    static constexpr std::chrono::milliseconds kLastLineWait{200};

    // Writes to `fd`, holding at most `capacity` lines that wait.
    explicit LogWriter(int fd, std::size_t capacity = 65536);
    // finish(kDeadline), unless finished already.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues `line` (without its line end). Never waits for the descriptor.
    // After finish() the line is dropped and counted.
    void write(std::string line);
    // Lines dropped so far: the queue was full, or the end came first.
    std::uint64_t dropped() const;
    // Takes no more lines and waits at most `deadline` for the writer to
    // write what waits. Returns true when it did. Otherwise the lines still
    // waiting are counted as dropped and the count is said in a last line,
    // at once if the log takes a write within kLastLineWait, else by the
    // writer, left behind, if the reader reads again before the process
    // ends; it never touches this object again. Only the write the writer
    // is in (whole lines, at most PIPE_BUF bytes) can be lost unsaid, when
    // the process ends before it lands.
    bool finish(std::chrono::milliseconds deadline);

private:
    // What the writer thread uses; the thread holds it too, so that a
    // writer left behind outlives this object safely.
    struct Shared {
        int fd;
        std::size_t capacity;
        std::mutex mutex;
        std::condition_variable ready;
        std::condition_variable done;
        std::deque<std::string> lines;
        std::uint64_t dropped = 0;
        std::uint64_t dropped_reported = 0;
        bool stopping = false;
        bool finished = false;
    };
    static void drain(Shared& shared);
    static std::string dropped_line(std::uint64_t lines);
    // Writes the count of `lines` dropped if `fd` takes a write soon.
    static bool say_dropped(int fd, std::uint64_t lines);

    std::shared_ptr<Shared> shared_;
    std::thread writer_;
};

// "2026-12-15T09:17:43.123Z"
std::string utc_now();

// A logfmt value as Go's go-logfmt and other standard readers read it, so
// that a value can never start a line of its own or stop a reader. It is
// written as it is when it is not empty and holds only printable ASCII other
// than space, '=', '"' and '\\', and well-formed UTF-8. Otherwise it is
// quoted: line feed, tab, carriage return, quote and backslash as \n, \t,
// \r, \" and \\; other control bytes and DEL as \u00XX; well-formed UTF-8
// as it is; and each byte of ill-formed UTF-8 as \u00XX of its value, which
// a reader decodes as the character of that number (so 0xFF reads as U+00FF):
// the line stays decodable and the byte stays visible, where U+FFFD would
// hide which byte a peer sent.
std::string logfmt_value(std::string_view value);

}  // namespace server
