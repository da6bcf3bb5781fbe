// Small asynchronous building blocks on Boost.Asio coroutines: a runtime with a
// blocking pool, one-shot events, cancellation tokens with children, a task
// tracker and blocking jobs. Queues are in queue.hpp, locks in lock.hpp.
//
// Waiting coroutines park on a timer of their own executor, which must be a
// strand (every task here is spawned on one by `spawn_task`): a wake-up is a
// cancel posted to that strand, so it never races the waiter, and a waiter that
// an enclosing `||` cancels simply stops waiting.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/impl/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <future>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vantry_host {

namespace asio = boost::asio;
template <typename T>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;

// The process runtime: worker threads for every task and a separate pool for
// blocking work (RocksDB, files), never mixed.
class Runtime {
public:
    explicit Runtime(std::size_t workers = std::max(2u, std::thread::hardware_concurrency()),
                     std::size_t blocking_threads = 8);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return io_.get_executor(); }
    Executor blocking_executor() { return blocking_.get_executor(); }
    asio::io_context& io_context() { return io_; }
    // Stops the workers (pending tasks are abandoned) and joins every thread.
    void shutdown();

private:
    asio::io_context io_;
    asio::thread_pool blocking_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

// Sleeps on the calling coroutine's executor.
Task<void> sleep_for(Clock::duration d);

namespace detail {
// A waiter parked by a coroutine; woken by a cancel posted to its executor.
class Parking {
public:
    using TimerPtr = std::shared_ptr<asio::steady_timer>;
    // Both under the owner's lock.
    void add(const TimerPtr& t);
    void wake_all();
    void wake_one();
    static TimerPtr make(const Executor& ex);
    // True when the enclosing operation was cancelled instead.
    static Task<bool> wait(TimerPtr t);

private:
    // A vector, not a deque: a deque allocates its first block up front, and
    // every session holds several of these, mostly empty.
    std::vector<std::weak_ptr<asio::steady_timer>> waiters_;
};

// The wake-up of one long-lived waiting task, registered once with every
// source it waits on (queues, broadcast receivers, tokens). A notify while
// the task is busy only marks it; a parked task is resumed by one post to
// its strand. `wait` may return spuriously: callers recheck.
class Waker : public std::enable_shared_from_this<Waker> {
public:
    explicit Waker(const Executor& strand) : strand_(strand) {}
    static std::shared_ptr<Waker> make(const Executor& strand) { return std::make_shared<Waker>(strand); }
    void notify();
    // On the owner's strand, by the one owner only.
    Task<void> wait();

private:
    // The parked coroutine's own handler, not a type-erased one: resuming it
    // is then one post to its strand, with nothing allocated to park it.
    using Parked = asio::detail::awaitable_handler<Executor>;
    std::mutex m_;
    bool notified_ = false;
    std::optional<Parked> parked_;  // under m_
    Executor strand_;
};
using WakerPtr = std::shared_ptr<Waker>;
}  // namespace detail

// Set once, awaited by any number of coroutines (and, blocking, by threads).
class Event {
public:
    void set();
    bool is_set() const { return set_.load(std::memory_order_acquire); }
    Task<void> wait();
    void wait_blocking();

private:
    std::atomic<bool> set_{false};
    std::mutex m_;
    std::condition_variable cv_;
    detail::Parking parked_;
};

// Cancelling a token cancels every child made from it, now or later.
class CancellationToken {
public:
    CancellationToken();
    CancellationToken child() const;
    void cancel() const;
    bool is_cancelled() const;
    // Completes once the token is cancelled.
    Task<void> cancelled() const;
    // Notifies the waker when the token is cancelled (at once if it is).
    void attach(const detail::WakerPtr& waker) const;
    // Posts `fn` to `ex` when the token is cancelled (at once if it is). The
    // token keeps `fn` only while it lives: a token dropped uncancelled drops
    // it unrun, where a task waiting on `cancelled()` would keep both alive.
    void on_cancel(const Executor& ex, std::function<void()> fn) const;
    bool operator==(const CancellationToken& o) const { return state_ == o.state_; }

private:
    struct State;
    explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

// A spawned task that ended with an exception: what it threw and where it
// was spawned. The logger sits beside this layer, not below it, so the host
// installs the reporter that writes the log line (`new_host_state`); until
// then a failure is written to stderr.
struct TaskFailure {
    std::string_view what;
    std::source_location where;
};
using TaskFailureReporter = std::function<void(const TaskFailure&)>;
// An empty reporter restores the stderr line.
void set_task_failure_reporter(TaskFailureReporter reporter);

// Spawns a task on a fresh strand of `ex`; a throw is reported as above.
void spawn_task(const Executor& ex, Task<void> task, std::source_location where = std::source_location::current());
// Spawns a task on exactly this executor (a strand the caller already uses).
void spawn_on(const Executor& strand, Task<void> task, std::source_location where = std::source_location::current());

// Counts running tasks; `close` + `wait` waits until all have ended.
class TaskTracker {
public:
    TaskTracker();
    void spawn(const Executor& ex, Task<void> task, std::source_location where = std::source_location::current()) const;
    // On exactly this executor, which must be a strand.
    void spawn_on(const Executor& strand, Task<void> task,
                  std::source_location where = std::source_location::current()) const;
    void close() const;
    bool is_closed() const;
    std::size_t len() const;
    Task<void> wait() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A server task's stop handle: its token and its tracker.
struct ServerHandle {
    CancellationToken token;
    TaskTracker tracker;
};

// Cancels the token, closes the tracker and waits until every tracked task ended.
Task<void> stop_server_task(ServerHandle handle);

// Runs `fn` on the blocking pool and resumes the caller on its own executor.
// A throwing `fn` gives the error text. Pass a named callable with std::move:
// GCC 12 destroys a lambda written inside a co_await expression twice.
template <typename F>
auto run_blocking(Executor pool, F fn) -> Task<std::expected<std::invoke_result_t<F>, std::string>>;
// The form for a job that returns a std::expected<T, E> itself: the caller gets
// that value, not one nested in another; a throwing `fn` gives the error
// `on_throw(text)`.
template <typename F, typename OnThrow>
auto run_blocking_expected(Executor pool, F fn, OnThrow on_throw) -> Task<std::invoke_result_t<F>>;
// The same for an error type made from the text alone.
template <typename F>
auto run_blocking_expected(Executor pool, F fn) -> Task<std::invoke_result_t<F>> {
    using E = typename std::invoke_result_t<F>::error_type;
    return run_blocking_expected(std::move(pool), std::move(fn), [](std::string text) { return E(std::move(text)); });
}

namespace detail {
template <typename R>
struct BlockingResult {
    Event done;
    std::optional<std::expected<R, std::string>> out;
};
template <typename R>
Task<std::expected<R, std::string>> await_blocking(std::shared_ptr<BlockingResult<R>> shared) {
    co_await shared->done.wait();
    co_return std::move(*shared->out);
}
}  // namespace detail

// Not a coroutine itself: GCC 12 mishandles closures passed by value to
// coroutines, so the callable never becomes a coroutine parameter.
template <typename F>
auto run_blocking(Executor pool, F fn) -> Task<std::expected<std::invoke_result_t<F>, std::string>> {
    using R = std::invoke_result_t<F>;
    auto shared = std::make_shared<detail::BlockingResult<R>>();
    asio::post(pool, [shared, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                shared->out.emplace();
            } else {
                shared->out.emplace(fn());
            }
        } catch (const std::exception& e) {
            shared->out.emplace(std::unexpected(std::string(e.what())));
        } catch (...) {
            shared->out.emplace(std::unexpected(std::string("blocking job failed")));
        }
        shared->done.set();
    });
    return detail::await_blocking<R>(std::move(shared));
}

namespace detail {
template <typename R>
struct BlockingValue {
    Event done;
    std::optional<R> out;
};
template <typename R>
Task<R> await_value(std::shared_ptr<BlockingValue<R>> shared) {
    co_await shared->done.wait();
    co_return std::move(*shared->out);
}
}  // namespace detail

template <typename F, typename OnThrow>
auto run_blocking_expected(Executor pool, F fn, OnThrow on_throw) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto shared = std::make_shared<detail::BlockingValue<R>>();
    asio::post(pool, [shared, fn = std::move(fn), on_throw = std::move(on_throw)]() mutable {
        try {
            shared->out.emplace(fn());
        } catch (const std::exception& e) {
            shared->out.emplace(std::unexpected(on_throw(std::string(e.what()))));
        } catch (...) {
            shared->out.emplace(std::unexpected(on_throw(std::string("blocking job failed"))));
        }
        shared->done.set();
    });
    return detail::await_value<R>(std::move(shared));
}

// Runs `task` on a strand of `runtime` and blocks the calling thread until it
// ends, passing on its value or exception. For threads outside the runtime
// only: called on one of its workers it can wait for itself.
template <typename T>
T wait_on_runtime(const Executor& runtime, Task<T> task) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(asio::make_strand(runtime), std::move(task), [&promise](std::exception_ptr e, T value) {
        if (e) {
            promise.set_exception(e);
        } else {
            promise.set_value(std::move(value));
        }
    });
    return future.get();
}

}  // namespace vantry_host
