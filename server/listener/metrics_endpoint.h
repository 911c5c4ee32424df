// Serves the figures over HTTP for Prometheus to scrape: any request gets
// the current figures; one request per connection, bounded in size and time.
#pragma once

#include <functional>
#include <string>

#include <asio/ip/tcp.hpp>

namespace server {

class MetricsEndpoint {
public:
    using Render = std::function<std::string()>;
    // Serves on `acceptor`, which listens already.
    MetricsEndpoint(asio::ip::tcp::acceptor acceptor, Render render);
    void start();
    void stop();

private:
    void accept();
    asio::ip::tcp::acceptor acceptor_;
    Render render_;
};

}  // namespace server
