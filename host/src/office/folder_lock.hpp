// An asynchronous mutex with a shared side: waiting for it suspends the task
// and blocks no thread. Waiters are served in arrival order (a reader that
// comes after a waiting writer waits too); each completion runs on the
// waiter's own executor. Readers of the whole list share it, so plain loads
// don't queue behind each other, yet never run between the steps of a change.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantry_host::office {

class AsyncMutex {
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete() = 0;
        bool shared = false;
    };

    template <typename CompletionToken>
    auto initiate(bool shared, CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void()>(
            [this, shared](auto handler) {
                using Handler = decltype(handler);
                {
                    std::unique_lock lk(mutex_);
                    const bool free = shared ? (!writer_ && waiters_.empty()) : (!writer_ && readers_ == 0 && waiters_.empty());
                    if (!free) {
                        auto w = std::make_unique<WaiterImpl<Handler>>(std::move(handler));
                        w->shared = shared;
                        waiters_.push_back(std::move(w));
                        return;
                    }
                    if (shared) ++readers_;
                    else writer_ = true;
                }
                auto ex = boost::asio::get_associated_executor(handler);
                boost::asio::post(ex, std::move(handler));
            },
            token);
    }

    // Under mutex_: takes the waiters at the head of the queue that may run now.
    std::vector<std::unique_ptr<Waiter>> grant_locked() {
        std::vector<std::unique_ptr<Waiter>> out;
        while (!waiters_.empty() && !writer_) {
            auto& front = waiters_.front();
            if (front->shared) {
                ++readers_;
            } else {
                if (readers_ > 0) break;
                writer_ = true;
            }
            out.push_back(std::move(front));
            waiters_.pop_front();
        }
        return out;
    }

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

public:
public:
    // Unlocks on destruction. Move-only.
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m, bool shared = false) : mutex_(m), shared_(shared) {}
        Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)), shared_(o.shared_) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                mutex_ = std::exchange(o.mutex_, nullptr);
                shared_ = o.shared_;
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const { return mutex_ != nullptr; }
        void unlock() {
            if (!mutex_) return;
            auto* m = std::exchange(mutex_, nullptr);
            if (shared_) m->unlock_shared();
            else m->unlock();
        }

    private:
        AsyncMutex* mutex_ = nullptr;
        bool shared_ = false;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes with void() once the caller owns the mutex; the caller must
    // call unlock() (or adopt it into a Guard).
    template <typename CompletionToken>
    auto async_lock(CompletionToken&& token) {
        return initiate(false, std::forward<CompletionToken>(token));
    }
    // The shared side; released with unlock_shared().
    template <typename CompletionToken>
    auto async_lock_shared(CompletionToken&& token) {
        return initiate(true, std::forward<CompletionToken>(token));
    }

    // co_await m.lock() gives a Guard that owns the mutex.
    boost::asio::awaitable<Guard> lock() {
        co_await async_lock(boost::asio::use_awaitable);
        co_return Guard(this);
    }
    boost::asio::awaitable<Guard> lock_shared() {
        co_await async_lock_shared(boost::asio::use_awaitable);
        co_return Guard(this, true);
    }

    bool try_lock() {
        std::lock_guard lk(mutex_);
        if (writer_ || readers_ > 0 || !waiters_.empty()) return false;
        writer_ = true;
        return true;
    }

    // Hands the mutex to the next waiters, or frees it.
    void unlock() {
        std::vector<std::unique_ptr<Waiter>> next;
        {
            std::lock_guard lk(mutex_);
            writer_ = false;
            next = grant_locked();
        }
        for (auto& w : next) w->complete();
    }
    void unlock_shared() {
        std::vector<std::unique_ptr<Waiter>> next;
        {
            std::lock_guard lk(mutex_);
            --readers_;
            next = grant_locked();
        }
        for (auto& w : next) w->complete();
    }

private:
    std::mutex mutex_;
    bool writer_ = false;
    std::size_t readers_ = 0;
    std::deque<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace vantry_host::office
