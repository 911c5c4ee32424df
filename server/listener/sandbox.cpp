// Judging one message in a lent sandbox, and reading how it ended.
#include "server/listener/sandbox.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <csignal>
#include <utility>

#include "file_bytes.h"
#include "server/channel.h"
#include "server/digest.h"

namespace server {
namespace {

// The most a sandbox may write back: far more than any flag, and a bound on
// what a misbehaving binary can make the listener hold.
constexpr std::size_t kMostReply = 1 << 20;

}  // namespace

SpawnerLink::~SpawnerLink() { close(socket_); }

bool SpawnerLink::ask(spawner::AskKind kind, std::uint64_t value) const {
    return send_record(socket_, spawner::Ask{kind, 0, value}) == Sent::sent;
}

Sandbox::Sandbox(asio::io_context& io, std::uint64_t id, const int (&fds)[3],
                 std::shared_ptr<const SpawnerLink> link,
                 std::shared_ptr<const std::string> flag_reply, std::chrono::seconds cpu_limit)
    : id_(id),
      link_(std::move(link)),
      flag_reply_(std::move(flag_reply)),
      cpu_limit_(cpu_limit),
      input_(fds[0]),
      output_(io, fds[1]),
      errors_(io, fds[2]) {}

Sandbox::~Sandbox() {
    if (!ended_ && !end_asked_) link_->ask(spawner::AskKind::end, id_);
    if (input_ >= 0) close(input_);
}

void Sandbox::read_errors() {
    errors_.async_read_some(
        asio::buffer(error_buffer_),
        [self = shared_from_this()](const asio::error_code& error, std::size_t got) {
            if (error) return;
            if (self->errors_text_.size() < 300)
                self->errors_text_.append(self->error_buffer_, got);
            self->read_errors();
        });
}

void Sandbox::judge(std::string_view message, OutputHandler output, VerdictHandler verdict) {
    assert(input_ >= 0);
    on_output_ = std::move(output);
    on_verdict_ = std::move(verdict);
    judged_from_ = std::chrono::steady_clock::now();
    // At most one read's worth into an empty pipe: one write, taken whole,
    // just as a player's single write reaches the bare challenge.
    if (!message.empty() && !write_all(input_, message)) kill(Outcome::sandbox_error);
    close(input_);
    input_ = -1;
    read_output();
}

void Sandbox::read_output() {
    output_.async_read_some(
        asio::buffer(buffer_),
        [self = shared_from_this()](const asio::error_code& error, std::size_t got) {
            if (error) {
                self->output_open_ = false;
                self->settle();
                return;
            }
            if (self->received_.size() >= kMostReply) {
                // Past the cap the output is no longer read, so the verdict
                // cannot wait for its end: the sandbox is ended and the
                // output closed here.
                if (!self->killed_for_) {
                    self->killed_why_ = "the reply passed " + std::to_string(kMostReply) + " bytes";
                }
                self->kill(Outcome::sandbox_error);
                asio::error_code ignored;
                self->output_.close(ignored);
                self->output_open_ = false;
                self->settle();
                return;
            }
            self->received_.append(self->buffer_, got);
            if (self->on_output_) self->on_output_({self->buffer_, got});
            self->read_output();
        });
}

void Sandbox::kill(Outcome outcome) {
    if (!killed_for_) killed_for_ = outcome;
    if (ended_ || end_asked_) return;
    end_asked_ = true;
    link_->ask(spawner::AskKind::end, id_);
}

void Sandbox::ended(int wait_status, std::int64_t cpu_us) {
    if (ended_) return;
    ended_ = true;
    status_ = wait_status;
    cpu_us_ = cpu_us;
    ended_at_ = std::chrono::steady_clock::now();
    settle();
}

// Reports once the challenge has ended and its output is read to the end.
void Sandbox::settle() {
    if (!ended_ || output_open_ || !on_verdict_) return;
    Verdict verdict;
    verdict.reply = received_;
    if (!killed_for_) {
        const SandboxEnd end{
            status_, std::chrono::microseconds(cpu_us_),
            std::chrono::duration_cast<std::chrono::milliseconds>(ended_at_ - judged_from_),
            errors_text_, received_};
        verdict.ending = classify(end, cpu_limit_, *flag_reply_, verdict.detail);
    } else {
        verdict.ending = *killed_for_;
        verdict.detail = killed_why_;
    }
    auto report = std::move(on_verdict_);
    on_verdict_ = nullptr;
    on_output_ = nullptr;
    report(verdict);
}

Ending classify(const SandboxEnd& end, std::chrono::seconds cpu_limit,
                const std::string& flag_reply, std::string& detail) {
    const int status = end.wait_status;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 0) {
        if (end.reply.empty()) return Outcome::answered;
        if (end.reply == flag_reply) return Outcome::solved;
        detail = "the reply is not the flag: " + describe_bytes(end.reply);
        return Outcome::sandbox_error;
    }
    if (code == 128 + SIGSYS) return Outcome::forbidden_syscall;
    // Only the kernel sends SIGXCPU here; its SIGKILL at the hard limit
    // comes after the soft limit's worth of CPU, and of judgement.
    if (code == 128 + SIGXCPU) return Outcome::cpu_limit;
    if (code == 128 + SIGKILL) {
        const bool past = end.cpu_used >= cpu_limit || end.judged_for >= cpu_limit;
        return past ? Outcome::cpu_limit : Outcome::killed;
    }
    if (code == 128 + SIGABRT) return Outcome::memory_limit;
    if (code == 126) {
        detail = "cannot take on the limits or the user";
        return Outcome::sandbox_error;
    }
    if (code == 1 && end.errors.starts_with("bwrap:")) {
        detail = quote_errors(end.errors, flag_reply);
        return Outcome::sandbox_error;
    }
    return code > 128 ? Ending(Outcome::signalled, code - 128) : Ending(Outcome::exited, code);
}

std::string quote_errors(const std::string& errors, const std::string& flag_reply) {
    const std::string flag = flag_reply.substr(0, flag_reply.find_last_not_of('\n') + 1);
    const bool bubblewrap = errors.starts_with("bwrap: ");
    if (!bubblewrap || (!flag.empty() && errors.find(flag) != std::string::npos))
        return "standard error of " + describe_bytes(errors);
    return errors.substr(0, errors.find_last_not_of(" \n") + 1);
}

}  // namespace server
