#include "server/log.h"

#include <time.h>

#include <cstdio>
#include <ctime>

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

std::string logfmt_value(std::string_view value) {
    bool plain = !value.empty();
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte >= 0x7F || c == '=' || c == '"' || c == '\\') plain = false;
    }
    if (plain) return std::string(value);
    std::string quoted = "\"";
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < ' ' || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

}  // namespace server
