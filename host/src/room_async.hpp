// Small asynchronous building blocks on Boost.Asio coroutines: a runtime with a
// blocking pool, one-shot events, cancellation tokens with children, a task
// tracker, a bounded multi-producer queue, a broadcast channel that tells a
// lagging receiver how much it missed, and an asynchronous reader-writer lock.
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
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
    std::mutex m_;
    bool notified_ = false;
    std::optional<asio::any_completion_handler<void()>> parked_;  // under m_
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

// Spawns a task on a fresh strand of `ex`. `on_exception` runs when the task
// throws (the task counts as panicked).
void spawn_task(const Executor& ex, Task<void> task);
// Spawns a task on exactly this executor (a strand the caller already uses).
void spawn_on(const Executor& strand, Task<void> task);

// Counts running tasks; `close` + `wait` waits until all have ended.
class TaskTracker {
public:
    TaskTracker();
    void spawn(const Executor& ex, Task<void> task) const;
    // On exactly this executor, which must be a strand.
    void spawn_on(const Executor& strand, Task<void> task) const;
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

// ---------------------------------------------------------------- queues

enum class TrySend { Sent, Full, Closed };

// Bounded multi-producer, single-consumer queue. The queue closes for the
// receiver when the last sender is gone (after it drained what is queued) and
// for the senders when the receiver is gone.
template <typename T>
class BoundedQueue {
    struct State {
        std::mutex m;
        std::vector<T> items;  // short (a few dozen at most): popped from the front by erase
        std::size_t capacity;
        std::size_t senders = 0;
        bool receiver_alive = true;
        detail::Parking recv_parked;
        detail::Parking send_parked;
        detail::WakerPtr recv_waker;  // the receiver's, when it waits through one

        void wake_receiver_locked() {
            recv_parked.wake_all();
            if (recv_waker) recv_waker->notify();
        }
    };

public:
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& o) : s_(o.s_) { attach(); }
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) noexcept { std::swap(s_, o.s_); return *this; }
        ~Sender() { detach(); }
        // Waits for a free place; false when the receiver is gone.
        Task<bool> send(T value) const;
        TrySend try_send(T value) const;
        bool is_closed() const;
        explicit operator bool() const { return s_ != nullptr; }

    private:
        friend class BoundedQueue;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
        void attach();
        void detach();
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept { close(); s_ = std::move(o.s_); return *this; }
        ~Receiver() { close(); }
        // The next value, or none once every sender is gone and nothing is queued.
        Task<std::optional<T>> recv();
        std::optional<T> try_recv();
        // Every send (and the last sender leaving) notifies this waker.
        void set_waker(detail::WakerPtr waker);
        // No sender is left and nothing is queued.
        bool is_finished();
        void close();

    private:
        friend class BoundedQueue;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        std::shared_ptr<State> s_;
    };

    static std::pair<Sender, Receiver> make(std::size_t capacity) {
        auto s = std::make_shared<State>();
        s->capacity = capacity == 0 ? 1 : capacity;
        return {Sender(s), Receiver(s)};
    }
};

// Broadcast channel: sends never wait; each receiver has its own position and
// learns how many frames it missed when it fell more than `capacity` behind.
template <typename T>
class Broadcast {
    struct RecvState;
    struct State {
        std::mutex m;
        std::size_t capacity;
        // Up to `capacity` values, each with the count of receivers that
        // have yet to read it; a value every receiver has read is let go.
        struct Slot {
            T value;
            std::size_t unread;
        };
        std::deque<Slot> ring;
        std::uint64_t head = 0;    // sequence number of ring.front()
        std::size_t senders = 0;
        std::size_t receivers = 0;  // a frame sent while none listens is dropped
        detail::Parking parked;
        std::vector<std::weak_ptr<detail::Waker>> wakers;  // receivers that wait through one

        void trim_locked() {
            while (!ring.empty() && ring.front().unread == 0) {
                ring.pop_front();
                ++head;
            }
        }
        // Adds `delta` to the unread count of every value from `from` on.
        void count_from_locked(std::uint64_t from, int delta) {
            for (std::uint64_t i = std::max(from, head) - head; i < ring.size(); ++i)
                ring[static_cast<std::size_t>(i)].unread += delta;
        }
        void wake_locked() {
            parked.wake_all();
            bool expired = false;
            for (auto& w : wakers) {
                if (auto k = w.lock()) k->notify();
                else expired = true;
            }
            if (expired) std::erase_if(wakers, [](const auto& w) { return w.expired(); });
        }
    };

public:
    struct Lagged { std::uint64_t skipped; };
    struct Closed {};
    using Received = std::variant<T, Lagged, Closed>;

    class Receiver;
    class Sender {
    public:
        Sender() = default;
        Sender(const Sender& o) : s_(o.s_) { attach(); }
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) noexcept { std::swap(s_, o.s_); return *this; }
        ~Sender() { detach(); }
        void send(T value) const;
        Receiver subscribe() const;

    private:
        friend class Broadcast;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { attach(); }
        void attach();
        void detach();
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        Receiver(const Receiver& o) : s_(o.s_), next_(o.next_) { attach(); }
        Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
        Receiver& operator=(Receiver o) noexcept {
            std::swap(s_, o.s_);
            std::swap(next_, o.next_);
            return *this;
        }
        ~Receiver() { detach(); }
        Task<Received> recv();
        // The next frame, a lag or the close; none when nothing is waiting.
        std::optional<Received> try_recv();
        // Every send (and the last sender leaving) notifies this waker.
        void set_waker(const detail::WakerPtr& waker);

    private:
        friend class Sender;
        // Under the state's lock.
        Receiver(std::shared_ptr<State> s, std::uint64_t next) : s_(std::move(s)), next_(next) { ++s_->receivers; }
        void attach();
        void detach();
        std::optional<Received> poll_locked();
        std::shared_ptr<State> s_;
        std::uint64_t next_ = 0;
    };

    static Sender make(std::size_t capacity) {
        auto s = std::make_shared<State>();
        s->capacity = capacity == 0 ? 1 : capacity;
        return Sender(s);
    }
};

// ------------------------------------------------------------ rw lock

// Fair (first come, first served) asynchronous reader-writer lock. Waits are
// not cancellable: never race them against anything.
class AsyncRwLock {
public:
    class ReadGuard {
    public:
        ReadGuard() = default;
        ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
        ReadGuard& operator=(ReadGuard&& o) noexcept { release(); l_ = std::exchange(o.l_, nullptr); return *this; }
        ~ReadGuard() { release(); }
        void release();
        explicit operator bool() const { return l_ != nullptr; }
    private:
        friend class AsyncRwLock;
        explicit ReadGuard(AsyncRwLock* l) : l_(l) {}
        AsyncRwLock* l_ = nullptr;
    };
    class WriteGuard {
    public:
        WriteGuard() = default;
        WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
        WriteGuard& operator=(WriteGuard&& o) noexcept { release(); l_ = std::exchange(o.l_, nullptr); return *this; }
        ~WriteGuard() { release(); }
        void release();
        explicit operator bool() const { return l_ != nullptr; }
    private:
        friend class AsyncRwLock;
        explicit WriteGuard(AsyncRwLock* l) : l_(l) {}
        AsyncRwLock* l_ = nullptr;
    };

    Task<ReadGuard> read();
    Task<WriteGuard> write();
    // For blocking-pool threads only.
    ReadGuard read_blocking();
    WriteGuard write_blocking();
    std::optional<WriteGuard> try_write();
    std::size_t queued();  // waiters not yet granted

private:
    struct Waiter {
        bool exclusive;
        bool granted = false;
        detail::Parking::TimerPtr timer;   // async waiter
        std::condition_variable* cv = nullptr;  // blocking waiter
    };
    bool acquire_now_locked(bool exclusive);
    void grant_locked();
    void unlock_shared();
    void unlock_exclusive();
    Task<void> acquire(bool exclusive);
    void acquire_blocking(bool exclusive);

    std::mutex m_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

// An asynchronous mutex: the write side of a reader-writer lock.
class AsyncMutex {
public:
    using Guard = AsyncRwLock::WriteGuard;
    Task<Guard> lock() { return l_.write(); }
    Guard lock_blocking() { return l_.write_blocking(); }

private:
    AsyncRwLock l_;
};

// A value behind an asynchronous reader-writer lock.
template <typename T>
class AsyncShared {
public:
    template <typename... A>
    explicit AsyncShared(A&&... a) : value_(std::forward<A>(a)...) {}
    AsyncRwLock& lock() { return lock_; }
    // Only while holding the matching side of `lock()`.
    T& get() { return value_; }

private:
    AsyncRwLock lock_;
    T value_;
};

}  // namespace vantry_host

#include "room_async_impl.hpp"
