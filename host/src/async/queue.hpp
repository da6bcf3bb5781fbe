// Queues between tasks: a bounded multi-producer queue and a broadcast channel
// that tells a lagging receiver how much it missed. Waiters park as task.hpp says.
#pragma once

#include "async/task.hpp"

namespace vantry_host {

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
        // The receivers that wait through a waker, to be notified once the
        // lock is let go: a post per receiver is no work to hold it for, with
        // those receivers about to take it.
        void take_wakers_locked(std::vector<detail::WakerPtr>& out) {
            parked.wake_all();
            bool expired = false;
            for (auto& w : wakers) {
                if (auto k = w.lock()) out.push_back(std::move(k));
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
    if (--s_->senders == 0) s_->wake_receiver_locked();
    s_.reset();
}

template <typename T>
bool BoundedQueue<T>::Sender::is_closed() const {
    std::lock_guard g(s_->m);
    return !s_->receiver_alive;
}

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
            t = detail::Parking::make(ex);
            s->send_parked.add(t);
        }
        if (co_await detail::Parking::wait(t)) co_return false;
    }
}

template <typename T>
std::optional<T> BoundedQueue<T>::Receiver::try_recv() {
    std::lock_guard g(s_->m);
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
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
    if (!s_->items.empty() || s_->senders == 0) s_->recv_waker->notify();
}

template <typename T>
bool BoundedQueue<T>::Receiver::is_finished() {
    std::lock_guard g(s_->m);
    return s_->items.empty() && s_->senders == 0;
}

template <typename T>
void BoundedQueue<T>::Receiver::close() {
    if (!s_) return;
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
    s_->count_from_locked(next_, -1);
    s_->trim_locked();
    s_.reset();
}

template <typename T>
void Broadcast<T>::Sender::send(T value) const {
    // Reused by every send of this thread: waking receivers allocates nothing.
    thread_local std::vector<detail::WakerPtr> woken;
    {
        std::lock_guard g(s_->m);
        if (s_->receivers == 0) {
            // Nobody to read it: drop it, and what the ring still holds, keeping
            // the sequence numbers a later receiver starts from.
            s_->head += s_->ring.size() + 1;
            s_->ring.clear();
            return;
        }
        s_->ring.push_back({std::move(value), s_->receivers});
        if (s_->ring.size() > s_->capacity) {
            s_->ring.pop_front();
            ++s_->head;
        }
        s_->take_wakers_locked(woken);
    }
    for (auto& w : woken) w->notify();
    woken.clear();
}

template <typename T>
std::optional<typename Broadcast<T>::Received> Broadcast<T>::Receiver::try_recv() {
    std::lock_guard g(s_->m);
    return poll_locked();
}

template <typename T>
void Broadcast<T>::Receiver::set_waker(const detail::WakerPtr& waker) {
    std::lock_guard g(s_->m);
    std::erase_if(s_->wakers, [](const auto& w) { return w.expired(); });
    s_->wakers.push_back(waker);
}

template <typename T>
typename Broadcast<T>::Receiver Broadcast<T>::Sender::subscribe() const {
    std::lock_guard g(s_->m);
    return Receiver(s_, s_->head + s_->ring.size());
}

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
        Received r(std::in_place_index<0>, slot.value);
        --slot.unread;
        ++next_;
        s.trim_locked();
        return r;
    }
    if (s.senders == 0) return Received(Closed{});
    return std::nullopt;
}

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
