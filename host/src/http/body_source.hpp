// Where a raw request body comes from: the server's connection, or a test.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace vantry_host::http_server {

class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads up to buf.size() bytes into buf; 0 means the body has ended.
    // An error (a broken connection, a body over the server's limit) is text.
    virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> read_some(
        std::span<char> buf) = 0;
};

}  // namespace vantry_host::http_server
