// Service-manager notification: one datagram per message to NOTIFY_SOCKET.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantry_server {

class ServiceNotifier {
public:
    ServiceNotifier(int socket, std::string socket_path);
    ServiceNotifier(ServiceNotifier&& other) noexcept;
    ServiceNotifier& operator=(ServiceNotifier&&) = delete;
    ~ServiceNotifier();

    // Absent when NOTIFY_SOCKET is unset or empty, or no socket can be made.
    static std::optional<ServiceNotifier> from_env();

    // Sends the message as one datagram; the error text when it was not sent.
    std::expected<void, std::string> send(std::string_view message) const;

    const std::string& socket_path() const { return socket_path_; }

private:
    int socket_;
    std::string socket_path_;
};

// Sends when there is a notifier; a failure is logged at debug and forgotten.
void sd_notify_send(const std::optional<ServiceNotifier>& notifier, std::string_view message);

// The text with every CR and LF replaced by a blank, fit for one "STATUS=" line.
std::string single_line_status(std::string_view text);

}  // namespace vantry_server
