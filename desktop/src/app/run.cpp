#include "run.hpp"

#include "app_handle.hpp"
#include "commands.hpp"
#include "office_runtime.hpp"
#include "second_instance.hpp"
#include "shutdown.hpp"
#include "path_grants.hpp"
#include "server_state.hpp"
#include "setup_hook.hpp"
#include "shell/log.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"

#include "log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace app_lib {

namespace {
namespace asio = boost::asio;
using vantry_desktop::config::AppContext;
constexpr std::string_view kTarget = "app_lib";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// Commands that wait on the host must never take its workers.
constexpr std::size_t kCommandThreads = 4;

std::atomic<bool> early_stop{false};

struct ContextJob {
    std::optional<AppContext> context;
    bool failed = false;
};

void* build_context(void* arg) {
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->context = vantry_desktop::config::build_app_context(vantry_desktop::config::embedded_assets());
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

// The context is built once, on a thread of its own with an 8 MiB stack.
AppContext build_context_on_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::exit(101);
    }
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) {
        std::fputs("The generated application context failed during its creation.\n", stderr);
        std::exit(101);
    }
    return std::move(*job.context);
}

std::filesystem::path app_data_dir() {
    if (auto dir = vantry_host::office::desktop_data_dir()) return *dir;
    std::error_code ec;
    auto fallback = std::filesystem::temp_directory_path(ec) / "it.vtry.desktop";
    vantry_desktop::log_warn(kTarget, "No home directory; keeping the window's data in {}", fallback.string());
    return fallback;
}
}  // namespace

void run() { run(RunOptions{}); }

void run(const RunOptions& run_options) {
    // A stop asked for before the shell watches SIGTERM and SIGINT is kept
    // here and answered once the window's loop runs.
    struct sigaction early {};
    early.sa_handler = [](int) { early_stop.store(true); };
    sigemptyset(&early.sa_mask);
    sigaction(SIGTERM, &early, nullptr);
    sigaction(SIGINT, &early, nullptr);

    // One app per user data directory: a second launch hands over and ends
    // before anything of the app exists.
    const std::filesystem::path data_dir = app_data_dir();
    auto gl_shader_cache = vantry_desktop::shell::prepare_engine_environment(data_dir);
    SetupFacts facts = current_setup_facts();
    vantry_desktop::shell::Launch launch{facts.args, {}};
    {
        std::error_code ec;
        launch.cwd = std::filesystem::current_path(ec).native();
    }
    auto claim = vantry_desktop::shell::claim_single_instance(
        vantry_desktop::shell::instance_dir(), vantry_desktop::shell::instance_name(data_dir), launch);
    if (claim.handed_over) {
        std::fflush(stdout);
        std::_Exit(0);
    }
    if (!claim.error.empty()) vantry_desktop::log_warn(kTarget, "Running without a single instance: {}", claim.error);

    // The host's runtime (its workers and blocking pool) and, apart from it,
    // the pool that runs the front-end's commands, the office runtime and
    // every host start and stop.
    vantry_host::Runtime runtime;
    ServerState state(vantry_host::host::new_host_state_fixed_list(runtime.executor(), runtime.blocking_executor()));
    asio::thread_pool commands(kCommandThreads);

    AppContext context = build_context_on_thread();
    std::unique_ptr<vantry_desktop::shell::Shell> shell;
    std::unique_ptr<ShellHandle> app;
    std::atomic<bool> exiting{false};

    vantry_desktop::shell::AppHooks hooks;
    hooks.invoke = [&](std::string name, std::string args, vantry_desktop::shell::Reply reply) {
        asio::post(commands, [&state, &app, name = std::move(name), args = std::move(args), reply = std::move(reply)] {
            reply(run_command(state, *app, name, args));
        });
    };
    auto exit_requested = [&] {
        if (exiting.exchange(true)) return;
        shutdown_on_exit(state, [&] { shell->exit(0); });
    };
    hooks.exit_requested = exit_requested;
    hooks.path_chosen = [](std::string path, std::string_view action) {
        auto kind = action == "save_file"        ? PathGrantKind::SaveFile
                    : action == "pick_directory" ? PathGrantKind::Directory
                                                 : PathGrantKind::OpenFile;
        path_grants().grant(std::move(path), kind);
    };
    hooks.setup = [&, exit_requested] {
        auto office_arg = setup_app(state, facts);
        if (!office_arg) {
            std::fprintf(stderr, "Failed to setup app: %s\n", office_arg.error().c_str());
            std::exit(101);
        }
        asio::post(commands, [&state, &app, arg = *office_arg] {
            if (auto opened = run_office_runtime(state, *app, arg); !opened) {
                vantry_host::log::error(kTarget, "No office opened: {}", opened.error());
            }
        });
        if (claim.listener) {
            claim.listener->start([&app](vantry_desktop::shell::Launch second) {
                on_second_instance(*app, second.args, second.cwd);
            });
        }
        if (run_options.on_window) run_options.on_window(*shell, state);
        if (early_stop.load()) exit_requested();
    };

    vantry_desktop::shell::ShellOptions options;
    options.data_dir = data_dir;
    if (run_options.sandbox) options.sandbox = *run_options.sandbox;
    options.gl_shader_cache = gl_shader_cache;
    shell = vantry_desktop::shell::make_shell(std::move(context), options, std::move(hooks));
    app = std::make_unique<ShellHandle>(*shell);
    int status = shell->run();
    // The exit task has stopped the host and let the office go (or its limit
    // passed): nothing is left to wind down that the end of the process does
    // not, and a command still waiting must not hold the end up.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace app_lib
