#include "server/log.h"

#include <limits.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "fano/fano.h"
#include "file_bytes.h"

namespace server {

LogWriter::LogWriter(int fd, std::size_t capacity) : shared_(std::make_shared<Shared>()) {
    shared_->fd = fd;
    shared_->capacity = capacity;
    writer_ = std::thread([shared = shared_] { drain(*shared); });
}

LogWriter::~LogWriter() {
    if (writer_.joinable()) finish(kDeadline);
}

void LogWriter::write(std::string line) {
    {
        const std::lock_guard lock(shared_->mutex);
        if (shared_->stopping || shared_->lines.size() >= shared_->capacity) {
            ++shared_->dropped;
            return;
        }
        shared_->lines.push_back(std::move(line));
    }
    shared_->ready.notify_one();
}

std::uint64_t LogWriter::dropped() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->dropped;
}

bool LogWriter::finish(std::chrono::milliseconds deadline) {
    Shared& shared = *shared_;
    std::unique_lock lock(shared.mutex);
    shared.stopping = true;
    shared.ready.notify_one();
    const bool written = shared.done.wait_for(lock, deadline, [&] { return shared.finished; });
    if (written) {
        lock.unlock();
        writer_.join();
        return true;
    }
    shared.dropped += shared.lines.size();
    shared.lines.clear();
    // The count, said now if the log takes one more write soon: the
    // process may end before the writer's own write ever finishes. The
    // writer's writes are whole lines of at most PIPE_BUF bytes, so this
    // one never lands inside a line.
    const std::uint64_t unreported = shared.dropped - shared.dropped_reported;
    shared.dropped_reported = shared.dropped;
    lock.unlock();
    if (!say_dropped(shared.fd, unreported)) {
        lock.lock();
        shared.dropped_reported -= unreported;
        lock.unlock();
    }
    writer_.detach();
    return false;
}

std::string LogWriter::dropped_line(std::uint64_t lines) {
    return "time=" + utc_now() + " event=log-dropped lines=" + std::to_string(lines) + "\n";
}

bool LogWriter::say_dropped(int fd, std::uint64_t lines) {
    if (lines == 0) return true;
    pollfd room{fd, POLLOUT, 0};
    if (poll(&room, 1, static_cast<int>(kLastLineWait.count())) != 1 ||
        (room.revents & POLLOUT) == 0)
        return false;
    const std::string line = dropped_line(lines);
    return ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

void LogWriter::drain(Shared& shared) {
    std::unique_lock lock(shared.mutex);
    for (;;) {
        shared.ready.wait(lock, [&] { return shared.stopping || !shared.lines.empty(); });
        const bool unreported = shared.dropped > shared.dropped_reported;
        if (shared.stopping && shared.lines.empty() && !unreported) break;
        // What waits, in whole lines of at most PIPE_BUF bytes a write (a
        // longer line alone), so that a pipe takes each write whole and
        // nothing written beside it can land inside a line. Written with
        // the lock released so that the event loop never waits on it.
        std::string batch;
        if (unreported) {
            batch = dropped_line(shared.dropped - shared.dropped_reported);
            shared.dropped_reported = shared.dropped;
        }
        while (!shared.lines.empty() &&
               (batch.empty() || batch.size() + shared.lines.front().size() + 1 <= PIPE_BUF)) {
            batch += shared.lines.front();
            batch += '\n';
            shared.lines.pop_front();
        }
        lock.unlock();
        write_all(shared.fd, batch);
        lock.lock();
    }
    shared.finished = true;
    shared.done.notify_one();
}

std::string utc_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + length, sizeof text - length, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

namespace {

// A byte that cannot stand as it is: the short escapes every logfmt reader
// knows, else \u00XX of its value.
void append_escape(std::string& out, unsigned char byte) {
    switch (byte) {
        case '\n':
            out += "\\n";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\r':
            out += "\\r";
            return;
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        default:
            break;
    }
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04X", byte);
    out += escape;
}

// The bytes at the start of `rest` that stand as they are: one printable
// ASCII byte, or one well-formed UTF-8 sequence; 0 when the first byte must
// be escaped (a control byte, DEL, a quote, a backslash, or a byte of
// ill-formed UTF-8).
std::size_t kept_length(std::string_view rest) {
    const auto byte = static_cast<unsigned char>(rest.front());
    if (byte < 0x80) return byte < ' ' || byte == 0x7F || byte == '"' || byte == '\\' ? 0 : 1;
    const CodePoint point = utf8_next(rest);
    // U+FFFD written as its own three bytes is well-formed; a lone byte is not.
    return point.value == 0xFFFD && point.length == 1 ? 0 : point.length;
}

}  // namespace

std::string logfmt_value(std::string_view value) {
    bool plain = !value.empty();
    std::string quoted = "\"";
    for (std::size_t at = 0; at < value.size();) {
        const std::string_view rest = value.substr(at);
        const std::size_t kept = kept_length(rest);
        if (kept == 0) {
            plain = false;
            append_escape(quoted, static_cast<unsigned char>(rest.front()));
            ++at;
            continue;
        }
        if (rest.front() == ' ' || rest.front() == '=') plain = false;
        quoted.append(rest.substr(0, kept));
        at += kept;
    }
    return plain ? std::string(value) : quoted + "\"";
}

}  // namespace server
