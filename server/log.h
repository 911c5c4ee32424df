// The service's log: one logfmt line per connection and per event, on a
// descriptor that may be slow or stuck (a pipe nobody reads), without ever
// slowing the event loop.
//
// Lines go into a bounded queue that a writer thread drains with ordinary
// blocking writes: the descriptor is shared with whatever started the
// service, so its mode is left alone. When the queue is full a line is
// dropped and counted, and the count is logged as soon as there is room.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace server {

class LogWriter {
public:
    // Writes to `fd`, holding at most `capacity` lines that wait.
    explicit LogWriter(int fd, std::size_t capacity = 65536);
    // Writes what waits, then ends the thread.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues `line` (without its line end). Never waits for the descriptor.
    void write(std::string line);
    // Lines dropped so far because the queue was full.
    std::uint64_t dropped() const;

private:
    void drain();

    int fd_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    std::uint64_t dropped_ = 0;
    std::uint64_t dropped_reported_ = 0;
    bool stopping_ = false;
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
