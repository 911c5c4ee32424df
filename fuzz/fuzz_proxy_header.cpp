// The PROXY header's parser on any bytes: never reads past them, and its
// answers hang together as the listener relies on. A header that parsed
// does not depend on the bytes after it; an unfinished one stays unfinished
// one byte shorter; a refusal stays a refusal whatever follows.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/listener/proxy_header.h"

namespace {

using Status = server::ProxyHeader::Status;

void require(bool condition) {
    if (!condition) std::abort();
}

bool same(const server::ProxyHeader& a, const server::ProxyHeader& b) {
    return a.status == b.status && a.length == b.length && a.source == b.source;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view seen(reinterpret_cast<const char*>(data), size);
    const server::ProxyHeader header = server::parse_proxy_header(seen);
    switch (header.status) {
        case Status::parsed:
            require(header.length > 0 && header.length <= seen.size());
            require(header.length <= server::kMostProxyHeader);
            require(same(server::parse_proxy_header(seen.substr(0, header.length)), header));
            break;
        case Status::need_more:
            require(seen.size() < server::kMostProxyHeader);
            if (!seen.empty()) {
                require(server::parse_proxy_header(seen.substr(0, seen.size() - 1)).status ==
                        Status::need_more);
            }
            break;
        case Status::refused:
            require(!header.why.empty());
            require(server::parse_proxy_header(std::string(seen) + '\n').status == Status::refused);
            break;
    }
    return 0;
}
