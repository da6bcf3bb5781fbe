// The HTTP server loop: accepts connections that pass the peer check, serves
// HTTP/1 on each with the router, and shuts down gracefully when its token is
// cancelled (listener closed at once, idle connections closed, requests in
// progress finished).
#pragma once

#include "async/task.hpp"
#include "http/router.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <functional>

namespace vantry_host::http_server {

using tcp = asio::ip::tcp;

// The peer check of accepted connections: true to serve, false to close.
using PeerCheck = std::function<bool(tcp::socket&, const tcp::endpoint& peer)>;

// The deadlines of a connection and the cap on open connections. Production
// values, generous for a slow phone on Wi-Fi; tests shorten them.
struct HttpLimits {
    // The wait for a request's first byte: on a new connection and between
    // the requests of a kept-alive one.
    Clock::duration idle = std::chrono::seconds(30);
    // The whole request header, from its first byte.
    Clock::duration header = std::chrono::seconds(30);
    // Each read of a request body must bring bytes within this.
    Clock::duration body = std::chrono::seconds(60);
    // Each write of a response must take bytes within this.
    Clock::duration write = std::chrono::seconds(60);
    // Connections served at once; one more is answered 503 and closed.
    std::size_t max_connections = 256;
};

struct HttpServerConfig {
    // The runtime's executor (not a strand): each connection gets a strand of it.
    Executor io;
    PeerCheck allow_peer;
    HttpLimits limits;
};

// The local address the accepted socket reached; 0.0.0.0 when unreadable.
Reached reached_of(const tcp::socket& socket);

// Serves `router` on `listener` until `token` is cancelled, then drains. Ends
// once every connection task has ended. Logs a failure as
// "HTTP server error: {}".
Task<void> http_server_task(HttpServerConfig config, tcp::acceptor listener, Router router,
                            CancellationToken token);

}  // namespace vantry_host::http_server
