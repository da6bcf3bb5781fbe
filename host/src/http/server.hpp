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

struct HttpServerConfig {
    // The runtime's executor (not a strand): each connection gets a strand of it.
    Executor io;
    PeerCheck allow_peer;
};

// The local address the accepted socket reached; 0.0.0.0 when unreadable.
Reached reached_of(const tcp::socket& socket);

// Serves `router` on `listener` until `token` is cancelled, then drains. Ends
// once every connection task has ended. Logs a failure as
// "HTTP server error: {}".
Task<void> http_server_task(HttpServerConfig config, tcp::acceptor listener, Router router,
                            CancellationToken token);

}  // namespace vantry_host::http_server
