/*
 * Accepts connections one after another and gives each its own Scrape, which reads a request head,
 * writes one reply and closes. The pending read, write and timer each hold a shared pointer to
 * their Scrape, so it may outlive the endpoint. accept() starts itself again after each
 * connection, or after a pause on an error, until stop() closes the acceptor. The count of open
 * scrapes is shared without a lock, so all handlers must run on one thread.
 */
#include "server/listener/metrics_endpoint.h"

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

namespace server {
namespace {

// Caps the stream buffer: a head that has not ended within this many bytes fails the read and gets
// no reply.
constexpr std::size_t kLongestRequest = 8192;
// Covers the read and the write together, since the timer is armed once and cancelled only when
// the exchange is over.
constexpr std::chrono::seconds kRequestTime{5};

constexpr std::string_view kStallPath = "/test-stall";

// One scrape: read the request head, answer, close. It counts itself in
// `open` while it lives.
struct Scrape : std::enable_shared_from_this<Scrape> {
    Scrape(asio::ip::tcp::socket s, MetricsEndpoint::Render r, std::shared_ptr<std::size_t> o,
           std::chrono::milliseconds test_stall)
        : socket(std::move(s)),
          timer(socket.get_executor()),
          request(kLongestRequest),
          render(std::move(r)),
          open(std::move(o)),
          stall(test_stall) {
        ++*open;
    }
    ~Scrape() { --*open; }

    // Needs a Scrape already owned by a shared_ptr, so the constructor cannot do this work itself.
    void start() {
        timer.expires_after(kRequestTime);
        timer.async_wait([self = shared_from_this()](const asio::error_code& cancelled) {
            if (!cancelled) self->socket.close();
        });
        asio::async_read_until(socket, request, "\r\n\r\n",
                               [self = shared_from_this()](const asio::error_code& error,
                                                           std::size_t) { self->answer(error); });
    }

    void answer(const asio::error_code& error) {
        if (error) {
            // Drops the timer's reference to this Scrape, which would otherwise keep the socket
            // open and counted until the time ran out.
            timer.cancel();
            return;
        }
        std::istream head(&request);
        std::string method, target;
        head >> method >> target;
        const bool stalls = method == "GET" && target == kStallPath && stall.count() > 0;
        // The whole target is compared, so "/metrics?x=1" gets the 404.
        const bool known = stalls || (method == "GET" && (target == "/metrics" || target == "/"));
        const std::string body = stalls ? "stalling " + std::to_string(stall.count()) + " ms\n"
                                        : (known ? render() : "not found\n");
        response = std::string(known ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                   "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n" +
                   "Content-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body;
        asio::async_write(
            socket, asio::buffer(response),
            [self = shared_from_this(), stalls](const asio::error_code&, std::size_t) {
                asio::error_code ignored;
                self->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
                self->socket.close(ignored);
                self->timer.cancel();
                // The whole listener stops here, answered first, as a slow
                // handler or a stopped machine would stop it.
                if (stalls) std::this_thread::sleep_for(self->stall);
            });
    }

    // Must stay declared before the timer, which is built from this socket's executor.
    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    asio::streambuf request;
    // A member because async_write only refers to these bytes and needs them until it completes.
    std::string response;
    MetricsEndpoint::Render render;
    std::shared_ptr<std::size_t> open;
    std::chrono::milliseconds stall;
};

}  // namespace

MetricsEndpoint::MetricsEndpoint(asio::ip::tcp::acceptor acceptor, Render render, Limits limits)
    : acceptor_(std::move(acceptor)),
      render_(std::move(render)),
      limits_(limits),
      pause_(acceptor_.get_executor()) {}

void MetricsEndpoint::start() { accept(); }

// Handlers already queued still run after this and hold a bare `this`, so the endpoint must
// outlive them.
void MetricsEndpoint::stop() {
    asio::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
}

void MetricsEndpoint::accept() {
    acceptor_.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
        // An accept that succeeded just before stop() carries no abort error; the is_open() test
        // catches it.
        if (error == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (error) {
            pause_.expires_after(limits_.accept_pause);
            pause_.async_wait([this](const asio::error_code& cancelled) {
                if (!cancelled && acceptor_.is_open()) accept();
            });
            return;
        }
        // With most_open at 2, counts of 0 and 1 let the connection in and a count of 2 refuses
        // it.
        if (*open_ >= limits_.most_open) {
            // Closed before a byte is read: holding connections open takes
            // no more than the most.
            asio::error_code ignored;
            socket.close(ignored);
            ++refused_;
        } else {
            std::make_shared<Scrape>(std::move(socket), render_, open_, limits_.test_stall)
                ->start();
        }
        accept();
    });
}

}  // namespace server
