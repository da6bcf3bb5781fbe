/*
 * Shares a lock among coroutines and blocking threads in order of arrival. A request either
 * succeeds at once or queues a waiter, and each unlock takes the lock on behalf of the waiters at
 * the front before waking them. The counts and the queue are guarded by m_, and a guard gives its
 * side back when released or destroyed.
 */
#include "async/lock.hpp"

#include <boost/asio/as_tuple.hpp>

namespace vantry_host {

bool AsyncRwLock::acquire_now_locked(bool exclusive) {
    // Even a reader that could share the lock queues behind earlier waiters, so a stream of
    // readers cannot starve a writer.
    if (!queue_.empty()) return false;
    if (exclusive) {
        if (writer_ || readers_ > 0) return false;
        writer_ = true;
    } else {
        if (writer_) return false;
        ++readers_;
    }
    return true;
}

void AsyncRwLock::grant_locked() {
    // With R, R, W, R queued when a writer leaves, both leading readers are granted, readers_
    // becomes 2, and the W now in front holds back the last R.
    while (!queue_.empty()) {
        auto& w = queue_.front();
        if (w->exclusive) {
            if (writer_ || readers_ > 0) return;
            writer_ = true;
        } else {
            if (writer_) return;
            ++readers_;
        }
        w->granted = true;
        if (w->cv) w->cv->notify_one();
        if (w->timer) {
            auto t = w->timer;
            // On a strand the posted cancel runs only after acquire() has suspended; a cancel
            // before the wait began would wake nothing.
            asio::post(t->get_executor(), [t] { t->cancel(); });
        }
        queue_.pop_front();
    }
}

void AsyncRwLock::unlock_shared() {
    std::lock_guard g(m_);
    --readers_;
    grant_locked();
}

void AsyncRwLock::unlock_exclusive() {
    std::lock_guard g(m_);
    writer_ = false;
    grant_locked();
}

Task<void> AsyncRwLock::acquire(bool exclusive) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> w;
    {
        std::lock_guard g(m_);
        if (acquire_now_locked(exclusive)) co_return;
        w = std::make_shared<Waiter>();
        w->exclusive = exclusive;
        w->timer = detail::Parking::make(ex);
        queue_.push_back(w);
    }
    for (;;) {
        co_await w->timer->async_wait(asio::as_tuple(asio::use_awaitable));
        std::lock_guard g(m_);
        if (w->granted) co_return;
        // A spurious wake-up (cancellation is not honoured): wait again.
        w->timer->expires_at(asio::steady_timer::time_point::max());
    }
}

void AsyncRwLock::acquire_blocking(bool exclusive) {
    std::unique_lock g(m_);
    if (acquire_now_locked(exclusive)) return;
    std::condition_variable cv;
    auto w = std::make_shared<Waiter>();
    w->exclusive = exclusive;
    w->cv = &cv;
    queue_.push_back(w);
    // Grants notify while holding m_, so this stack variable cannot be destroyed in the middle of
    // a notify.
    cv.wait(g, [&] { return w->granted; });
}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
    co_await acquire(false);
    co_return ReadGuard(this);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    co_await acquire(true);
    co_return WriteGuard(this);
}

AsyncRwLock::ReadGuard AsyncRwLock::read_blocking() {
    acquire_blocking(false);
    return ReadGuard(this);
}

AsyncRwLock::WriteGuard AsyncRwLock::write_blocking() {
    acquire_blocking(true);
    return WriteGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
    std::lock_guard g(m_);
    if (!acquire_now_locked(true)) return std::nullopt;
    return WriteGuard(this);
}

std::size_t AsyncRwLock::queued() {
    std::lock_guard g(m_);
    return queue_.size();
}

void AsyncRwLock::ReadGuard::release() {
    if (l_) std::exchange(l_, nullptr)->unlock_shared();
}

void AsyncRwLock::WriteGuard::release() {
    if (l_) std::exchange(l_, nullptr)->unlock_exclusive();
}

}  // namespace vantry_host
