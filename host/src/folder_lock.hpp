// An asynchronous mutex: waiting for it suspends the task and blocks no
// thread. Waiters are served in arrival order; each completion runs on the
// waiter's own executor.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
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
                using Handler = decltype(handler);
                {
                    std::unique_lock lk(mutex_);
                    if (locked_) {
                        waiters_.push_back(std::make_unique<WaiterImpl<Handler>>(std::move(handler)));
                        return;
                    }
                    locked_ = true;
                }
                auto ex = boost::asio::get_associated_executor(handler);
                boost::asio::post(ex, std::move(handler));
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
        std::unique_ptr<Waiter> next;
        {
            std::lock_guard lk(mutex_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next->complete();
    }

private:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete() = 0;
    };

    // A queued completion handler; keeps its executor busy while it waits.
    template <typename Handler>
    struct WaiterImpl final : Waiter {
        explicit WaiterImpl(Handler h)
            : handler(std::move(h)),
              work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                       boost::asio::execution::outstanding_work.tracked)) {}
        void complete() override {
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, std::move(handler));
        }
        Handler handler;
        decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                                     boost::asio::execution::outstanding_work.tracked)) work;
    };

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace vantry_host::office
