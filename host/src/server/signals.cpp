/*
 * Turns SIGTERM and SIGINT into bytes on one process-wide pipe, so that a coroutine can wait for
 * them like any other input. The handler writes the signal number, next() reads one byte back, and
 * the watch task logs it and cancels the shutdown token. watch() must succeed before anything can
 * wait. The rest deals with SIGPIPE and with handing children default signal actions.
 */
#include "server/signals.hpp"

#include "log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace vantry_server {
namespace {

constexpr std::string_view kServeTarget = "vantry_host::server::serve";

int g_pipe[2] = {-1, -1};

// Does only what is allowed inside a signal handler. errno is put back because the interrupted
// code may be about to read it.
extern "C" void on_stop_signal(int signal) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe drops the byte: a stop is already pending then.
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

std::error_code install_handlers() {
    // The pipe exists before the first handler is installed, so no handler writes to descriptor
    // -1. Non-blocking mode keeps a full pipe from hanging the handler.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return {errno, std::system_category()};
    for (int sig : {SIGTERM, SIGINT}) {
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        // Interrupted system calls resume where the system allows it, instead of failing with
        // EINTR throughout the program.
        sa.sa_flags = SA_RESTART;
        if (::sigaction(sig, &sa, nullptr) != 0) return {errno, std::system_category()};
    }
    return {};
}

void sigpipe_default_in_child() { ::signal(SIGPIPE, SIG_DFL); }

}  // namespace

std::expected<StopSignals, std::error_code> StopSignals::watch() {
    static std::once_flag once;
    static std::error_code result;
    // The first result is kept: after a failed installation, later calls return the same error
    // without another try.
    std::call_once(once, [] { result = install_handlers(); });
    if (result) return std::unexpected(result);
    return StopSignals(g_pipe[0]);
}

// A signal that came after watch() but before this wait is still in the pipe and is returned at
// once. Each byte is read once, so of two simultaneous waits only one gets it.
vantry_host::Task<int> StopSignals::next() const {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    // Borrow the descriptor: the pipe belongs to the process, not to this wait.
    asio::posix::stream_descriptor pipe(ex, ::dup(read_fd_));
    unsigned char byte = 0;
    auto [ec, n] = co_await asio::async_read(pipe, asio::buffer(&byte, 1),
                                             asio::as_tuple(asio::use_awaitable));
    // stop_signal_name turns this 0 into "SIGTERM".
    if (ec || n != 1) co_return 0;  // an ended stream counts as a signal
    co_return static_cast<int>(byte);
}

const char* stop_signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

vantry_host::Task<void> signal_watch_task(StopSignals signals, vantry_host::CancellationToken shutdown) {
    int sig = co_await signals.next();
    vantry_host::log::info(kServeTarget, "{}: stopping.", stop_signal_name(sig));
    shutdown.cancel();
}

// Fork handlers cannot be removed and would pile up, hence the once flag.
void ignore_sigpipe_for_process() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::signal(SIGPIPE, SIG_IGN);
        ::pthread_atfork(nullptr, nullptr, sigpipe_default_in_child);
    });
}

int child_spawn_attributes(posix_spawnattr_t* attributes) {
    if (int rc = posix_spawnattr_init(attributes); rc != 0) return rc;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    // Without an empty mask the child would inherit the signals blocked in the spawning thread.
    sigset_t none;
    sigemptyset(&none);
    int rc = posix_spawnattr_setsigdefault(attributes, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(attributes, &none);
    // Both sets are ignored by posix_spawn unless their flags are set.
    if (rc == 0) rc = posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Destroyed here on failure, so the caller must destroy the attributes only after a return of
    // 0.
    if (rc != 0) posix_spawnattr_destroy(attributes);
    return rc;
}

}  // namespace vantry_server
