// Helpers for tests that run a built program as a process, in a temporary
// directory, over real pipes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// A directory under the system's temporary directory, removed with all it
// holds when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `content` to the file `name` in the directory.
    void write(const std::string& name, std::string_view content) const;

private:
    std::filesystem::path path_;
};

// A running child with pipes on its standard input, output and error.
class Process {
public:
    // Starts argv[0] (a path) with the arguments in `dir`.
    Process(const std::vector<std::string>& argv, const std::filesystem::path& dir);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Reads standard output until it holds `text` (or ends, or 10 s pass);
    // returns everything read so far.
    std::string read_until(std::string_view text);
    void send(std::string_view bytes);
    void close_input();
    void close_output();
    // Reads both output streams to their end, then waits for the exit.
    void finish();

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    // Whether the child ended by exit (not by a signal), and its status.
    bool exited() const;
    int exit_status() const;

private:
    bool pump(int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int status_ = 0;
    std::string out_;
    std::string err_;
};

// Runs a program to its end with `input` on standard input (closed after).
struct Outcome {
    std::string out;
    std::string err;
    bool exited;
    int status;
};
Outcome run(const std::vector<std::string>& argv, const std::filesystem::path& dir,
            std::string_view input = {});
