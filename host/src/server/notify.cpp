/*
 * Delivers status messages to the service manager as datagrams on a Unix socket named by the
 * environment. from_env pairs an unconnected socket with that name, send builds the socket address
 * anew on each call, and sd_notify_send lets callers ignore whether a notifier exists or a message
 * got through. The notifier owns its descriptor and closes it once.
 */
#include "server/notify.hpp"

#include "log/log.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace vantry_server {
namespace {
constexpr std::string_view kTarget = "vantry_host::server::notify";
// Room in a socket address for the name, less its terminating NUL.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
}  // namespace

ServiceNotifier::ServiceNotifier(int socket, std::string socket_path)
    : socket_(socket), socket_path_(std::move(socket_path)) {}

// The source gives up its descriptor, because from_env moves a temporary into the optional it
// returns and that temporary's destructor would otherwise close the socket still in use.
ServiceNotifier::ServiceNotifier(ServiceNotifier&& other) noexcept
    : socket_(other.socket_), socket_path_(std::move(other.socket_path_)) {
    other.socket_ = -1;
}

ServiceNotifier::~ServiceNotifier() {
    if (socket_ >= 0) ::close(socket_);
}

std::optional<ServiceNotifier> ServiceNotifier::from_env() {
    const char* value = std::getenv("NOTIFY_SOCKET");
    if (value == nullptr || *value == '\0') return std::nullopt;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    return ServiceNotifier(fd, value);
}

std::expected<void, std::string> ServiceNotifier::send(std::string_view message) const {
    // An environment value cannot hold a NUL, but a notifier built by hand can.
    if (socket_path_.find('\0') != std::string::npos)
        return std::unexpected("paths must not contain interior null bytes");
    // "@name" is a name in the abstract namespace: a NUL byte, then the name.
    bool abstract = !socket_path_.empty() && socket_path_.front() == '@';
    // The limit leaves one byte for the NUL a file path needs, and keeps the copy below inside
    // sun_path.
    if (socket_path_.size() > kMaxSocketPath)
        return std::unexpected("path must be shorter than SUN_LEN");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path_.data(), socket_path_.size());
    socklen_t len;
    // An abstract name ends where the length says, so "@abc" counts 4 bytes, while "/run/n" counts
    // 7 with its NUL. One byte more would name a different abstract socket.
    if (abstract) {
        addr.sun_path[0] = '\0';
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path_.size());
    } else {
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path_.size() + 1);
    }
    ssize_t sent;
    do {
        sent = ::sendto(socket_, message.data(), message.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&addr), len);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
    return {};
}

void sd_notify_send(const std::optional<ServiceNotifier>& notifier, std::string_view message) {
    if (!notifier) return;
    auto sent = notifier->send(message);
    if (!sent) vantry_host::log::debug(kTarget, "sd_notify {} not delivered: {}", message, sent.error());
}

std::string single_line_status(std::string_view text) {
    std::string out(text);
    // CR LF becomes two blanks, so the length stays the same.
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

}  // namespace vantry_server
