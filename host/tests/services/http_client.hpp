// A blocking HTTP/1.1 client for tests: sends raw request text, reads one
// response. Raw text lets tests send exactly the headers they mean.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vantry_test {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

struct HttpReply {
    unsigned status = 0;
    http::fields headers;
    std::string body;
    std::string header(std::string_view name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : std::string(it->value());
    }
    bool has(std::string_view name) const { return headers.find(name) != headers.end(); }
};

// One connection; requests may be sent one after another on it.
class HttpConnection {
public:
    explicit HttpConnection(std::uint16_t port, const char* address = "127.0.0.1") : socket_(io_) {
        socket_.connect(tcp::endpoint(boost::asio::ip::make_address(address), port));
    }
    void send_raw(std::string_view text) { boost::asio::write(socket_, boost::asio::buffer(text)); }
    // Reads one response; none when the server closed the connection first.
    std::optional<HttpReply> read(bool head = false) {
        http::response_parser<http::string_body> parser;
        parser.body_limit(512 * 1024 * 1024);
        parser.skip(head);
        boost::beast::error_code ec;
        http::read(socket_, buffer_, parser, ec);
        if (ec) return std::nullopt;
        HttpReply r;
        r.status = parser.get().result_int();
        r.headers = parser.get().base();
        r.body = parser.get().body();
        return r;
    }
    // True when the server closed the connection without sending anything.
    bool closed_without_reply() {
        char c;
        boost::beast::error_code ec;
        std::size_t n = socket_.read_some(boost::asio::buffer(&c, 1), ec);
        return n == 0 && ec;
    }
    tcp::socket& socket() { return socket_; }

private:
    boost::asio::io_context io_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
};

// A request with the usual headers. `headers` holds extra lines, each ending
// in "\r\n"; with `host` empty no Host header is sent.
inline std::string request_text(std::string_view method, std::string_view target, std::string_view host,
                                std::string_view headers = {}, std::string_view body = {},
                                bool with_length = true) {
    std::string s = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (!host.empty()) s += "Host: " + std::string(host) + "\r\n";
    s += std::string(headers);
    if (with_length && (!body.empty() || method == "POST" || method == "PATCH" || method == "DELETE")) {
        s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    s += "\r\n";
    s += std::string(body);
    return s;
}

inline HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                              std::string_view headers = {}, std::string_view body = {},
                              std::string_view host = "127.0.0.1") {
    HttpConnection c(port);
    c.send_raw(request_text(method, target, host, headers, body));
    auto r = c.read(method == "HEAD");
    return r ? *r : HttpReply{};
}

inline HttpReply json_request(std::uint16_t port, std::string_view method, std::string_view target,
                              std::string_view body) {
    return http_request(port, method, target, "Content-Type: application/json\r\n", body);
}

}  // namespace vantry_test
