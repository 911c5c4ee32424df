// Judging one message in a lent sandbox, and reading how it ended.
#include "server/listener/sandbox.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <csignal>
#include <utility>

#include <asio/post.hpp>

#include "file_bytes.h"
#include "server/channel.h"
#include "server/digest.h"

namespace server {
namespace {

// The most a sandbox may write back: far more than any flag, and a bound on
// what a misbehaving binary can make the listener hold.
constexpr std::size_t kMostReply = 1 << 20;

}  // namespace

SpawnerLink::SpawnerLink(asio::io_context& io, int socket, std::size_t most,
                         std::chrono::milliseconds patience, Gone gone)
    : socket_(io, socket),
      outbox_(socket, most, patience),
      patience_(patience),
      patience_timer_(io),
      gone_(std::move(gone)) {
    // A full socket must answer at once, for the ask to wait in the outbox.
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
}

void SpawnerLink::ask(spawner::AskKind kind, std::uint64_t value) {
    if (!up_) return;
    const auto now = Outbox::Clock::now();
    switch (outbox_.send(spawner::Ask{kind, 0, value}, {}, now)) {
        case Outbox::Result::sent:
            return;
        case Outbox::Result::queued:
            wait_writable();
            watch_patience();
            return;
        case Outbox::Result::over:
            fail("more asks waiting than the protocol allows");
            return;
        case Outbox::Result::gone:
            fail("it closed its socket");
            return;
    }
}

void SpawnerLink::close() {
    up_ = false;
    patience_timer_.cancel();
    asio::error_code ignored;
    socket_.close(ignored);
}

// Down now, so that nothing asks again; told from the event loop, so that
// the caller's loop finishes with the link still whole.
void SpawnerLink::fail(std::string why) {
    if (!up_) return;
    close();
    why_ = std::move(why);
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->gone_) std::exchange(self->gone_, nullptr)(*self, self->why_);
    });
}

void SpawnerLink::wait_writable() {
    if (writing_) return;
    writing_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_write,
                       [self = shared_from_this()](const asio::error_code& error) {
                           self->writing_ = false;
                           if (error || !self->up_) return;
                           if (!self->outbox_.flush(Outbox::Clock::now())) {
                               self->fail("it closed its socket");
                           } else if (self->outbox_.waiting()) {
                               self->wait_writable();
                           }
                       });
}

// While asks wait, looks again every so often whether the oldest has
// waited past the patience.
void SpawnerLink::watch_patience() {
    if (watching_) return;
    watching_ = true;
    patience_timer_.expires_after(std::min(patience_ / 4, std::chrono::milliseconds(100)) +
                                  std::chrono::milliseconds(1));
    patience_timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
        self->watching_ = false;
        if (error || !self->up_ || !self->outbox_.waiting()) return;
        if (self->outbox_.stalled(Outbox::Clock::now())) {
            self->fail("it left asks unread for more than " +
                       std::to_string(self->patience_.count()) + " ms");
            return;
        }
        self->watch_patience();
    });
}

Sandbox::Sandbox(asio::io_context& io, std::uint64_t id, const int (&fds)[3],
                 std::shared_ptr<SpawnerLink> link, std::shared_ptr<const FlagReplies> flag_replies,
                 std::chrono::seconds cpu_limit)
    : id_(id),
      link_(std::move(link)),
      flag_replies_(std::move(flag_replies)),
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
        [self = shared_from_this()](const asio::error_code& error, std::size_t) {
            if (!error) self->read_errors();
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
                self->close_output();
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
    if (lost_) {
        // No spawner to end it: the judgement is over as far as the
        // listener goes.
        close_output();
        settle();
        return;
    }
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

void Sandbox::lost() {
    if (ended_) return;
    ended_ = true;
    lost_ = true;
    ended_at_ = std::chrono::steady_clock::now();
    settle();
}

void Sandbox::close_output() {
    asio::error_code ignored;
    output_.close(ignored);
    output_open_ = false;
}

// Reports once the challenge has ended and its output is read to the end.
void Sandbox::settle() {
    if (!ended_ || output_open_ || !on_verdict_) return;
    const Verdict reported = verdict();
    auto report = std::move(on_verdict_);
    on_verdict_ = nullptr;
    on_output_ = nullptr;
    report(reported);
}

Verdict Sandbox::verdict() const {
    Verdict verdict;
    verdict.reply = received_;
    if (lost_) {
        // The flag is whole only when the challenge wrote all of it: then
        // the player has it, whatever happened to the spawner after.
        verdict.spawner_lost = true;
        if (received_ == flag_replies_->expected(received_)) {
            verdict.ending = Outcome::solved;
        } else if (killed_for_ == Outcome::stopped) {
            verdict.ending = Outcome::stopped;
        } else {
            verdict.ending = Outcome::sandbox_error;
            verdict.detail = "the spawner ended during the judgement";
        }
    } else if (!killed_for_) {
        const SandboxEnd end{
            status_, std::chrono::microseconds(cpu_us_),
            std::chrono::duration_cast<std::chrono::milliseconds>(ended_at_ - judged_from_),
            received_};
        verdict.ending =
            classify(end, cpu_limit_, flag_replies_->expected(received_), verdict.detail);
    } else {
        verdict.ending = *killed_for_;
        verdict.detail = killed_why_;
    }
    return verdict;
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
    return code > 128 ? Ending(Outcome::signalled, code - 128) : Ending(Outcome::exited, code);
}

}  // namespace server
