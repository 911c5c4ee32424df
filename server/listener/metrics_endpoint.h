// Serves the figures over HTTP for Prometheus to scrape: any request gets
// the current figures; one request per connection, bounded in size and
// time, and a bounded number of connections at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace server {

class MetricsEndpoint {
public:
    using Render = std::function<std::string()>;
    struct Limits {
        // When the system refuses to accept (out of descriptors), the wait
        // before the next try, rather than a spin.
        std::chrono::milliseconds accept_pause;
        // Connections open at once; past it, one is closed as accepted.
        std::size_t most_open;
        // For tests: GET /test-stall answers, then blocks the event loop
        // this long. Zero: no such path.
        std::chrono::milliseconds test_stall{0};
    };
    // Serves on `acceptor`, which listens already.
    MetricsEndpoint(asio::ip::tcp::acceptor acceptor, Render render, Limits limits);
    void start();
    void stop();
    // Connections closed as accepted, the most being open.
    std::uint64_t refused() const { return refused_; }

private:
    void accept();
    asio::ip::tcp::acceptor acceptor_;
    Render render_;
    Limits limits_;
    asio::steady_timer pause_;
    // Shared with each scrape, which counts itself out when it ends.
    std::shared_ptr<std::size_t> open_ = std::make_shared<std::size_t>(0);
    std::uint64_t refused_ = 0;
};

}  // namespace server
