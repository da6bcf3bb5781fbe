// Asynchronous locks: a fair reader-writer lock, a mutex that is its write side,
// and a value guarded by one.
#pragma once

#include "async/task.hpp"

namespace vantry_host {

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
