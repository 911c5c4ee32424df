#include "file_bytes.h"

#include <cstring>
#include <utility>

#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// New memory for `capacity` bytes, its pages made now in one call rather
// than by a fault for every page, and large pages where the system offers
// them. nullptr when the process may not have it.
char* map_memory(std::size_t capacity) {
    void* memory =
        mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
#if defined(MADV_HUGEPAGE)
    madvise(memory, capacity, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
    madvise(memory, capacity, MADV_POPULATE_WRITE);
#endif
    return static_cast<char*>(memory);
}

}  // namespace

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
}

FileBytes::~FileBytes() {
    if (data_ != nullptr) munmap(data_, capacity_);
}

bool FileBytes::reserve(std::size_t capacity) {
    char* larger = map_memory(capacity);
    if (larger == nullptr) return false;
    if (data_ != nullptr) {
        std::memcpy(larger, data_, size_);
        munmap(data_, capacity_);
    }
    data_ = larger;
    capacity_ = capacity;
    return true;
}

int FileBytes::read_to_end(int fd) {
    // Sized from the file's length, with a byte to spare where the end of
    // the file is read; anything else grows as it comes.
    struct stat info {};
    std::size_t step = 64 * 1024;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        step = static_cast<std::size_t>(info.st_size) + 1;
    }
    for (;;) {
        if (size_ == capacity_ && !reserve(capacity_ == 0 ? step : capacity_ * 2)) return ENOMEM;
        const ssize_t got = read(fd, data_ + size_, capacity_ - size_);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        size_ += static_cast<std::size_t>(got);
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}
