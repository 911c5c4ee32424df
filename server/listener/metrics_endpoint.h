// Serves the figures over HTTP for Prometheus to scrape: any request gets
// the current figures; one request per connection, bounded in size and time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace server {

class MetricsEndpoint {
public:
    using Render = std::function<std::string()>;
    // Serves on `acceptor`, which listens already. When the system refuses
    // to accept (out of descriptors), it waits `accept_pause` rather than
    // spin.
    MetricsEndpoint(asio::ip::tcp::acceptor acceptor, Render render,
                    std::chrono::milliseconds accept_pause);
    void start();
    void stop();

private:
    void accept();
    asio::ip::tcp::acceptor acceptor_;
    Render render_;
    std::chrono::milliseconds accept_pause_;
    asio::steady_timer pause_;
};

}  // namespace server
