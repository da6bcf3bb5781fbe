/*
 * Winds the app down on two detached threads: one stops the host and releases the office, the
 * other waits for it up to the limit and then ends the app. They share the Done flag through a
 * shared_ptr, since both can outlive the call that started them.
 */
#include "shutdown.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace app_lib {

std::shared_future<void> shutdown_on_exit(ServerState& state, std::function<void()> end,
                                          std::chrono::milliseconds limit) {
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    auto stopped = std::make_shared<std::promise<void>>();
    std::shared_future<void> finished = stopped->get_future().share();
    // Never a worker of the host's runtime: the stop waits on that runtime.
    std::thread([&state, done, stopped] {
        // The host's own record of the office is cleared only when the stop reports success; the
        // app's handle below is dropped either way.
        if (vantry_host::host::stop_host_blocking(*state.host, kExitStopDeadline)) {
            state.host->served.replace(std::nullopt);
        }
        {
            // Dropping the handle releases office.lock.
            auto w = state.served.lock().write_blocking();
            state.served.get().reset();
        }
        {
            std::lock_guard lock(done->m);
            done->done = true;
            done->cv.notify_all();
        }
        stopped->set_value();
    }).detach();
    std::thread([done, end = std::move(end), limit] {
        {
            std::unique_lock lock(done->m);
            // The predicate catches a stop that finished before this wait began, and spurious
            // wake-ups.
            done->cv.wait_for(lock, limit, [&] { return done->done; });
        }
        end();
    }).detach();
    return finished;
}

}  // namespace app_lib
