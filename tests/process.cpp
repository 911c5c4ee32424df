/*
 * Runs a child program over three pipes and collects what it prints, inside a temporary directory
 * that cleans up after itself. Output reaches the strings only through pump, which read_until and
 * finish call in a loop until their condition or deadline is met. A descriptor of -1 means closed
 * and a pid of -1 means reaped, and the loops, the destructor and the exit queries all rely on
 * these marks.
 */
#include "process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "challenge-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `pattern` holds the real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // Readable by every user, so that a case can run without privileges.
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, std::string_view content) const {
    std::ofstream file(path_ / name, std::ios::binary);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!file) throw std::runtime_error("cannot write " + name);
}

Process::Process(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
    // The tests write to children that may have gone; that must not kill them.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the new program. If it inherited the write
    // end of its own input, it would never see end of file there. The dup2 copies below do not
    // carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // An ignored signal stays ignored across exec, so the default is restored for the child.
        signal(SIGPIPE, SIG_DFL);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execv(args[0], args.data());
        // _exit skips the parent's exit handlers and buffered output, which fork copied. Status
        // 127 means exec failed, 126 that the directory could not be entered.
        _exit(127);
    }
    // While the parent held these write ends of the output pipes, reading would never reach the
    // end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_fd_ = out[0];
    err_fd_ = err[0];
}

Process::~Process() {
    close_fd(in_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Moves whatever is ready on the output pipes into out_ and err_; false once
// both have ended or nothing came within the timeout.
bool Process::pump(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    if (poll(fds, 2, timeout_ms) <= 0) return false;
    char buffer[65536];
    int* descriptors[2] = {&out_fd_, &err_fd_};
    std::string* sinks[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // poll skips negative descriptors. A hang-up may arrive without POLLIN, so any event leads
        // to a read, which then returns 0 and closes the pipe.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got <= 0) {
            close_fd(*descriptors[i]);
        } else {
            sinks[i]->append(buffer, static_cast<std::size_t>(got));
        }
    }
    return true;
}

std::string Process::read_until(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out_.find(text) == std::string::npos && out_fd_ >= 0 &&
           std::chrono::steady_clock::now() < deadline) {
        // Short waits let the deadline be checked again; pump also drains standard error, so the
        // child cannot block on it.
        pump(100);
    }
    return out_;
}

void Process::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may take only part of the bytes; a failed one drops the rest silently.
        const ssize_t written = write(in_, bytes.data(), bytes.size());
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void Process::close_input() { close_fd(in_); }

void Process::close_output() { close_fd(out_fd_); }

// Drains before waiting, since a child blocked on a full pipe would never exit. A child that reads
// to end of input needs close_input first, or it is killed after 60 seconds.
void Process::finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < deadline) {
        pump(100);
    }
    close_input();
    if (pid_ > 0 && (out_fd_ >= 0 || err_fd_ >= 0)) kill(pid_, SIGKILL);  // hung
    // Clearing the pid lets exited() answer and stops the destructor from signalling a reaped
    // process.
    if (pid_ > 0 && waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
}

bool Process::exited() const { return pid_ < 0 && WIFEXITED(status_); }

// Meaningful only when exited() is true.
int Process::exit_status() const { return WEXITSTATUS(status_); }

Outcome run(const std::vector<std::string>& argv, const std::filesystem::path& dir,
            std::string_view input) {
    Process process(argv, dir);
    process.send(input);
    process.close_input();
    process.finish();
    return {process.out(), process.err(), process.exited(), process.exit_status()};
}
