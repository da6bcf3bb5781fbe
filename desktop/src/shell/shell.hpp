// The one interface between the app and its webview shell. Nothing here is
// GTK: another platform's webview could stand behind it.
#pragma once

#include "app_context.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantry_desktop::shell {

// A command's answer: its JSON value as text, or the message the page shows.
using CommandResult = std::expected<std::string, std::string>;
// Called exactly once, from any thread.
using Reply = std::function<void(CommandResult)>;

struct AppHooks {
    // Every app command the page invokes, with its arguments as a JSON object.
    std::function<void(std::string command, std::string args_json, Reply reply)> invoke;
    // A path the person chose in a dialog ("pick_directory", "pick_file" or
    // "save_file"), told before the page hears of it.
    std::function<void(std::string path, std::string_view action)> path_chosen;
    // Once, on the window's loop, when the window exists.
    std::function<void()> setup;
    // The window was closed or the process was asked to stop; the app ends
    // the process through Shell::exit when it is ready to.
    std::function<void()> exit_requested;
};

struct ShellOptions {
    // Persistent web storage and the window state live here.
    std::filesystem::path data_dir;
    // Only tests turn WebKit's sandbox off, where a container cannot start it.
    bool sandbox = true;
    // The web process's sandbox lets it write here (prepare_engine_environment).
    std::optional<std::filesystem::path> gl_shader_cache;
};

class Shell {
public:
    virtual ~Shell() = default;
    // The rest are safe from any thread: they run on the window's loop.
    virtual void emit(std::string event, std::string payload_json) = 0;
    virtual void set_title(std::string title) = 0;
    // Unminimizes, shows and focuses the window; each step on its own.
    virtual void present() = 0;
    virtual void exit(int status) = 0;
    // Creates the window "main", loads its page and runs the loop until
    // exit; returns the status given to exit. SIGTERM and SIGINT reach
    // exit_requested once the loop runs; setup runs after they are watched.
    virtual int run() = 0;
};

std::unique_ptr<Shell> make_shell(config::AppContext context, ShellOptions options, AppHooks hooks);

// Sets what the web engine reads from the environment when its processes
// start. Called first thing, while the process has one thread. Returns the
// shader cache it gave the engine's GL, if it gave one.
std::optional<std::filesystem::path> prepare_engine_environment(const std::filesystem::path& data_dir);

}  // namespace vantry_desktop::shell
