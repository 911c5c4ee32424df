#include "server/log.h"

#include <time.h>

#include <cstdio>
#include <ctime>

#include "fano/fano.h"
#include "file_bytes.h"

namespace server {

LogWriter::LogWriter(int fd, std::size_t capacity)
    : fd_(fd), capacity_(capacity), writer_([this] { drain(); }) {}

LogWriter::~LogWriter() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_one();
    writer_.join();
}

void LogWriter::write(std::string line) {
    {
        const std::lock_guard lock(mutex_);
        if (lines_.size() >= capacity_) {
            ++dropped_;
            return;
        }
        lines_.push_back(std::move(line));
    }
    ready_.notify_one();
}

std::uint64_t LogWriter::dropped() const {
    const std::lock_guard lock(mutex_);
    return dropped_;
}

void LogWriter::drain() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
        if (lines_.empty() && stopping_) return;
        // Everything that waits, in one write where it fits, written with
        // the lock released so that the event loop never waits on it.
        std::string batch;
        if (dropped_ > dropped_reported_) {
            batch = "time=" + utc_now() +
                    " event=log-dropped lines=" + std::to_string(dropped_ - dropped_reported_) +
                    "\n";
            dropped_reported_ = dropped_;
        }
        while (!lines_.empty() && batch.size() < 65536) {
            batch += lines_.front();
            batch += '\n';
            lines_.pop_front();
        }
        lock.unlock();
        write_all(fd_, batch);
        lock.lock();
    }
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
