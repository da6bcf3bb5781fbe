// Template parts of room_async.hpp.
#pragma once

namespace vantry_host {

namespace detail {
// The pool job and the waiting coroutine share this. The job must fill out before it sets done,
// because the waiter reads out without checking it.
template <typename R>
struct BlockingResult {
    Event done;
    std::optional<std::expected<R, std::string>> out;
};
template <typename R>
Task<std::expected<R, std::string>> await_blocking(std::shared_ptr<BlockingResult<R>> shared) {
    // Waiting on an event rather than joining a thread lets the coroutine suspend while the job
    // runs. Each path of the job fills out first, so the dereference below finds a value.
    co_await shared->done.wait();
    co_return std::move(*shared->out);
}
}  // namespace detail

// Not a coroutine itself: GCC 12 mishandles closures passed by value to
// coroutines, so the callable never becomes a coroutine parameter.
template <typename F>
auto run_blocking(Executor pool, F fn) -> Task<std::expected<std::invoke_result_t<F>, std::string>> {
    using R = std::invoke_result_t<F>;
    // Job and waiter each hold a reference, so the result outlives whichever ends first. The job
    // is posted as soon as run_blocking is called, even if the returned task is awaited later or
    // dropped.
    auto shared = std::make_shared<detail::BlockingResult<R>>();
    asio::post(pool, [shared, fn = std::move(fn)]() mutable {
        try {
            // A void call gives no value to pass to emplace, so fn runs first and the empty
            // emplace then records success.
            if constexpr (std::is_void_v<R>) {
                fn();
                shared->out.emplace();
            } else {
                shared->out.emplace(fn());
            }
        } catch (const std::exception& e) {
            // An exception from fn becomes the error string here, so it does not escape into the
            // pool thread and done still gets set.
            shared->out.emplace(std::unexpected(std::string(e.what())));
        } catch (...) {
            shared->out.emplace(std::unexpected(std::string("blocking job failed")));
        }
        shared->done.set();
    });
    return detail::await_blocking<R>(std::move(shared));
}

// ------------------------------------------------------------ BoundedQueue

template <typename T>
void BoundedQueue<T>::Sender::attach() {
    if (!s_) return;
    std::lock_guard g(s_->m);
    ++s_->senders;
}

template <typename T>
void BoundedQueue<T>::Sender::detach() {
    if (!s_) return;
    std::lock_guard g(s_->m);
    // After the last sender no value can arrive, so a parked receiver must wake to see the count
    // at 0 and end.
    if (--s_->senders == 0) s_->wake_receiver_locked();
    s_.reset();
}

// The answer can be out of date once the lock is released; both send methods therefore check again
// under their own lock.
template <typename T>
bool BoundedQueue<T>::Sender::is_closed() const {
    std::lock_guard g(s_->m);
    return !s_->receiver_alive;
}

// Does not wait. The value is taken by parameter, so on Full or Closed it is destroyed here and
// the caller does not get it back.
template <typename T>
TrySend BoundedQueue<T>::Sender::try_send(T value) const {
    std::lock_guard g(s_->m);
    if (!s_->receiver_alive) return TrySend::Closed;
    if (s_->items.size() >= s_->capacity) return TrySend::Full;
    s_->items.push_back(std::move(value));
    s_->wake_receiver_locked();
    return TrySend::Sent;
}

template <typename T>
Task<bool> BoundedQueue<T>::Sender::send(T value) const {
    auto ex = co_await asio::this_coro::executor;
    // This local reference keeps the queue state alive while the coroutine is suspended, whatever
    // happens to the handle.
    auto s = s_;
    for (;;) {
        detail::Parking::TimerPtr t;
        {
            std::lock_guard g(s->m);
            if (!s->receiver_alive) co_return false;
            if (s->items.size() < s->capacity) {
                s->items.push_back(std::move(value));
                s->wake_receiver_locked();
                co_return true;
            }
            // The timer is parked under the same lock that found the queue full. A receiver that
            // frees a slot therefore comes either before the check or after the parking, and no
            // wake is lost.
            t = detail::Parking::make(ex);
            s->send_parked.add(t);
        }
        // The wait runs with the lock released. Waking does not reserve a slot: another sender may
        // take it first, so the loop tests again. A true result ends the call unsent.
        if (co_await detail::Parking::wait(t)) co_return false;
    }
}

template <typename T>
std::optional<T> BoundedQueue<T>::Receiver::try_recv() {
    std::lock_guard g(s_->m);
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    // Erasing at the front shifts the remaining items, so the cost grows with the queue's length.
    s_->items.erase(s_->items.begin());
    s_->send_parked.wake_all();
    return v;
}

template <typename T>
Task<std::optional<T>> BoundedQueue<T>::Receiver::recv() {
    auto ex = co_await asio::this_coro::executor;
    auto s = s_;
    for (;;) {
        detail::Parking::TimerPtr t;
        {
            std::lock_guard g(s->m);
            if (!s->items.empty()) {
                T v = std::move(s->items.front());
                s->items.erase(s->items.begin());
                s->send_parked.wake_all();
                co_return std::optional<T>(std::move(v));
            }
            // Tested after the items, so values left by the last sender are still delivered before
            // the end is reported.
            if (s->senders == 0) co_return std::nullopt;
            t = detail::Parking::make(ex);
            s->recv_parked.add(t);
        }
        if (co_await detail::Parking::wait(t)) co_return std::nullopt;
    }
}

template <typename T>
void BoundedQueue<T>::Receiver::set_waker(detail::WakerPtr waker) {
    std::lock_guard g(s_->m);
    s_->recv_waker = std::move(waker);
    // A value or the last sender's exit may have come before the waker was installed. Notifying
    // now keeps the owner from waiting for an event already past.
    if (!s_->items.empty() || s_->senders == 0) s_->recv_waker->notify();
}

// Tells an ended queue from one that is just empty, which the nullopt of try_recv does not.
template <typename T>
bool BoundedQueue<T>::Receiver::is_finished() {
    std::lock_guard g(s_->m);
    return s_->items.empty() && s_->senders == 0;
}

template <typename T>
void BoundedQueue<T>::Receiver::close() {
    if (!s_) return;
    // The queued values are swapped out under the lock and destroyed after it, so a destructor of
    // T never runs with the mutex held. The inner scope also ends before s_.reset(), which may
    // free the mutex.
    std::vector<T> dropped;
    {
        std::lock_guard g(s_->m);
        s_->receiver_alive = false;
        dropped.swap(s_->items);
        s_->send_parked.wake_all();
        s_->recv_waker.reset();
    }
    s_.reset();
}

// ------------------------------------------------------------ Broadcast

template <typename T>
void Broadcast<T>::Sender::attach() {
    if (!s_) return;
    std::lock_guard g(s_->m);
    ++s_->senders;
}

template <typename T>
void Broadcast<T>::Sender::detach() {
    if (!s_) return;
    std::lock_guard g(s_->m);
    if (--s_->senders == 0) s_->wake_locked();
    s_.reset();
}

template <typename T>
void Broadcast<T>::Receiver::attach() {
    if (!s_) return;
    std::lock_guard g(s_->m);
    ++s_->receivers;
    s_->count_from_locked(next_, +1);  // a copy reads on from where its original stands
}

template <typename T>
void Broadcast<T>::Receiver::detach() {
    if (!s_) return;
    std::lock_guard g(s_->m);
    --s_->receivers;
    // The unread counts of the slots this receiver has not reached still include it, so they are
    // lowered before the trim.
    s_->count_from_locked(next_, -1);
    s_->trim_locked();
    s_.reset();
}

template <typename T>
void Broadcast<T>::Sender::send(T value) const {
    std::lock_guard g(s_->m);
    if (s_->receivers == 0) {
        // Nobody to read it: drop it, and what the ring still holds, keeping
        // the sequence numbers a later receiver starts from.
        s_->head += s_->ring.size() + 1;
        // With head 5 and two slots held, head is now 8: numbers 5 and 6 were in the ring and 7
        // went to the dropped value.
        s_->ring.clear();
        return;
    }
    s_->ring.push_back({std::move(value), s_->receivers});
    // The oldest slot goes even if unread. With capacity 4 and head 10, a fifth value moves head
    // to 11, and a receiver still at 10 next gets Lagged with 1.
    if (s_->ring.size() > s_->capacity) {
        s_->ring.pop_front();
        ++s_->head;
    }
    s_->wake_locked();
}

template <typename T>
std::optional<typename Broadcast<T>::Received> Broadcast<T>::Receiver::try_recv() {
    std::lock_guard g(s_->m);
    return poll_locked();
}

template <typename T>
void Broadcast<T>::Receiver::set_waker(const detail::WakerPtr& waker) {
    std::lock_guard g(s_->m);
    // The list holds weak references, so wakers whose owners are gone are cleared out here. Values
    // already in the ring cause no notification.
    std::erase_if(s_->wakers, [](const auto& w) { return w.expired(); });
    s_->wakers.push_back(waker);
}

template <typename T>
typename Broadcast<T>::Receiver Broadcast<T>::Sender::subscribe() const {
    std::lock_guard g(s_->m);
    // Starts one past the newest slot, so the receiver sees only values sent from now on.
    return Receiver(s_, s_->head + s_->ring.size());
}

// The caller must hold the mutex. With next_ 3 and head 7 this reports 4 skipped and moves next_
// to 7, so the following call reads slot 7.
template <typename T>
std::optional<typename Broadcast<T>::Received> Broadcast<T>::Receiver::poll_locked() {
    auto& s = *s_;
    if (next_ < s.head) {
        std::uint64_t skipped = s.head - next_;
        next_ = s.head;
        return Received(Lagged{skipped});
    }
    std::uint64_t end = s.head + s.ring.size();
    if (next_ < end) {
        auto& slot = s.ring[static_cast<std::size_t>(next_ - s.head)];
        // The value is copied because other receivers read the same slot, and before trim_locked,
        // which may remove it.
        Received r(std::in_place_index<0>, slot.value);
        --slot.unread;
        ++next_;
        s.trim_locked();
        return r;
    }
    if (s.senders == 0) return Received(Closed{});
    return std::nullopt;
}

// Uses s_ and next_ through this after each wait, so the receiver must stay in place until the
// task ends.
template <typename T>
Task<typename Broadcast<T>::Received> Broadcast<T>::Receiver::recv() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        detail::Parking::TimerPtr t;
        {
            std::lock_guard g(s_->m);
            if (auto r = poll_locked()) co_return std::move(*r);
            t = detail::Parking::make(ex);
            s_->parked.add(t);
        }
        if (co_await detail::Parking::wait(t)) co_return Received(Closed{});
    }
}

}  // namespace vantry_host
