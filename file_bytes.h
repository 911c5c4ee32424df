// Whole files in memory, and whole writes, for the challenge, the operator
// tool and the TCP service.
#pragma once

#include <cstddef>
#include <string_view>

// The bytes of a file, in memory that is never cleared before a read fills
// it and whose pages are made in one go where the system can (on a virtual
// machine a page fault for every 4 KiB costs more than counting the bytes).
// A 64 MiB corpus then costs 64 MiB once, not twice over.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes();

    std::string_view view() const { return {data_, size_}; }

    // Reads `fd` to its end, after what is held. A regular file is read into
    // one allocation of its size. Returns 0, or the error number of the read
    // that failed (ENOMEM when the process may not have the memory); the
    // bytes read before a failure stay. Interrupted reads are retried.
    int read_to_end(int fd);

private:
    // Room for `capacity` bytes, keeping those held; false when the process
    // may not have that much memory.
    bool reserve(std::size_t capacity);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Writes all of `bytes` to `fd`, retrying short and interrupted writes.
// False when a write fails (a peer gone, say), with errno set; 0 bytes
// written counts as a failure.
bool write_all(int fd, std::string_view bytes);
