// One app per user data directory: a second launch hands its arguments and
// working directory to the first over a Unix socket and ends. The socket
// lives in a directory only this user can enter; the first checks that a
// caller runs as the same user, and reads a bounded message.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantry_desktop::shell {

struct Launch {
    std::vector<std::string> args;  // raw bytes, program name first
    std::string cwd;
};

inline constexpr std::size_t kMaxLaunchMessage = 64 * 1024;

// The message of a launch: a 4-byte length, then the argument count, each
// argument and the working directory, every piece length-prefixed (LE).
std::string encode_launch(const Launch& launch);
// None for a message that is cut short, too long or has bytes left over.
std::optional<Launch> decode_launch(std::string_view body);

// $XDG_RUNTIME_DIR/it.vtry.desktop, else /tmp/it.vtry.desktop-<uid>.
std::filesystem::path instance_dir();
// The socket's name for a data directory: a stable hash of its path.
std::string instance_name(const std::filesystem::path& data_dir);

class InstanceListener {
public:
    InstanceListener(int fd, std::filesystem::path socket_path);
    ~InstanceListener();
    InstanceListener(const InstanceListener&) = delete;
    InstanceListener& operator=(const InstanceListener&) = delete;

    // Begins answering second launches; `on_launch` runs on the listener's
    // thread, once per launch, before the caller is told it was heard.
    void start(std::function<void(Launch)> on_launch);
    const std::filesystem::path& socket_path() const { return path_; }

private:
    void serve();

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::filesystem::path path_;
    std::function<void(Launch)> on_launch_;
    std::thread thread_;
};

struct InstanceClaim {
    // This is the first launch: it listens (start() it once the app can answer).
    std::unique_ptr<InstanceListener> listener;
    // Another app took this launch.
    bool handed_over = false;
    // Neither: the reason, and the app runs without a single instance.
    std::string error;
};

// Hands `launch` to the app that listens in `dir` under `name`, or becomes
// that app. Waits at most `answer_within` for the first app to answer.
InstanceClaim claim_single_instance(const std::filesystem::path& dir, const std::string& name, const Launch& launch,
                                    std::chrono::milliseconds answer_within = std::chrono::seconds(10));

}  // namespace vantry_desktop::shell
