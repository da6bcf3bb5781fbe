// An asynchronous mutex: waiting for it suspends the task and blocks no
// thread. Waiters are served in arrival order; each completion runs on the
// waiter's own executor.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantry_host::office {

class AsyncMutex {
public:
    // Unlocks on destruction. Move-only.
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : mutex_(m) {}
        Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                mutex_ = std::exchange(o.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const { return mutex_ != nullptr; }
        void unlock() {
            if (mutex_) std::exchange(mutex_, nullptr)->unlock();
        }

    private:
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes with void() once the caller owns the mutex; the caller must
    // call unlock() (or adopt it into a Guard).
    template <typename CompletionToken>
    auto async_lock(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void()>(
            [this](auto handler) {
                boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler);
                Waiter w{ex, boost::asio::any_completion_handler<void()>(std::move(handler))};
                {
                    std::unique_lock lk(mutex_);
                    if (locked_) {
                        waiters_.push_back(std::move(w));
                        return;
                    }
                    locked_ = true;
                }
                wake(std::move(w));
            },
            token);
    }

    // co_await m.lock() gives a Guard that owns the mutex.
    boost::asio::awaitable<Guard> lock() {
        co_await async_lock(boost::asio::use_awaitable);
        co_return Guard(this);
    }

    bool try_lock() {
        std::lock_guard lk(mutex_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }

    // Hands the mutex to the next waiter, or frees it.
    void unlock() {
        Waiter next;
        {
            std::lock_guard lk(mutex_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        wake(std::move(next));
    }

private:
    struct Waiter {
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> handler;
    };

    static void wake(Waiter w) {
        auto ex = w.executor;
        boost::asio::post(ex, [h = std::move(w.handler)]() mutable { std::move(h)(); });
    }

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace vantry_host::office
