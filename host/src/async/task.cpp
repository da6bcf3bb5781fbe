/*
 * Runs coroutines on a pool of threads and gives them ways to wait for each other. A waiting
 * coroutine parks on a timer that never expires or leaves its handler in a waker, and waking is a
 * post to its executor. Events build on parked timers, and cancellation tokens and task trackers
 * build on events. Shared state sits behind mutexes, and a waiter checks the condition and parks
 * under the same lock that the waking side takes.
 */
#include "async/task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>

#include <cstdio>

namespace vantry_host {

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
    // Without this guard io_.run() would return, and the worker end, whenever no work is pending.
    work_.emplace(io_.get_executor());
    if (workers == 0) workers = 1;
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

// Joins the workers, so it must be called from a thread that is not one of them. Handlers still
// queued on io_ are not drained first.
void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    blocking_.stop();
    blocking_.join();
}

Task<void> sleep_for(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    // as_tuple returns the error as a value, so a cancel during the wait ends the sleep early
    // instead of throwing here.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

namespace detail {

void Parking::add(const TimerPtr& t) {
    // Drop waiters that went away (cancelled by an enclosing race).
    std::erase_if(waiters_, [](const auto& w) { return w.expired(); });
    // Held weakly: the waiting coroutine owns the timer, and its entry expires with it.
    waiters_.push_back(t);
}

static void wake(const std::shared_ptr<asio::steady_timer>& t) {
    // Timers are not safe to use from several threads, so the cancel runs on the timer's own
    // executor. On a strand this also places it after the coroutine has suspended, even if the
    // wake came between add() and wait().
    asio::post(t->get_executor(), [t] { t->cancel(); });
}

void Parking::wake_all() {
    for (auto& w : waiters_)
        if (auto t = w.lock()) wake(t);
    waiters_.clear();
}

void Parking::wake_one() {
    // Expired entries are skipped so that the wake is not spent on a waiter that left: with one
    // expired entry, then A and B, A is woken and B stays parked.
    while (!waiters_.empty()) {
        auto t = waiters_.front().lock();
        waiters_.erase(waiters_.begin());
        if (t) {
            wake(t);
            return;
        }
    }
}

Parking::TimerPtr Parking::make(const Executor& ex) {
    auto t = std::make_shared<asio::steady_timer>(ex);
    t->expires_at(asio::steady_timer::time_point::max());
    return t;
}

Task<bool> Parking::wait(TimerPtr t) {
    co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
    // A wake and a real cancellation both abort the timer, so the error code cannot tell them
    // apart. The coroutine's own cancellation state can: true means that the caller should give
    // up.
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
}

void Waker::notify() {
    std::optional<Parked> h;
    {
        std::lock_guard g(m_);
        if (!parked_) {
            // Remembered for the next wait(). It is a flag, not a count, so three notifies with
            // nobody parked end just one wait.
            notified_ = true;
            return;
        }
        h.emplace(std::move(*parked_));
        parked_.reset();
    }
    // To its own executor, the strand: one post, no second dispatch.
    asio::post(std::move(*h));
}

// Not a coroutine itself: the wait is the initiation's own awaitable, with
// no frame of its own to push and pop at each park.
Task<void> Waker::wait() {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](Parked handler) {
            std::unique_lock g(m_);
            // Uses up a notify that came first. The handler is posted, since an asynchronous
            // operation must not complete inside its own initiation.
            if (notified_) {
                notified_ = false;
                g.unlock();
                asio::post(std::move(handler));
                return;
            }
            // There is room for one handler, so a waker serves one waiting coroutine at a time.
            parked_.emplace(std::move(handler));
        },
        asio::use_awaitable);
}

}  // namespace detail

// ------------------------------------------------------------ Event

void Event::set() {
    std::lock_guard g(m_);
    // The first call wakes everyone and later ones do nothing; the event cannot be reset. Setting
    // it under m_ means a waiter either sees the flag or is already parked when wake_all() runs.
    if (set_.exchange(true, std::memory_order_acq_rel)) return;
    parked_.wake_all();
    cv_.notify_all();
}

Task<void> Event::wait() {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        detail::Parking::TimerPtr t;
        {
            std::lock_guard g(m_);
            if (is_set()) co_return;
            t = detail::Parking::make(ex);
            parked_.add(t);
        }
        // Cancellation also ends the wait, so a return alone does not prove that the event is set.
        if (co_await detail::Parking::wait(t)) co_return;
    }
}

void Event::wait_blocking() {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return is_set(); });
}

// ------------------------------------------------------------ CancellationToken

struct CancellationToken::State {
    Event event;
    std::mutex m;
    // Links run from parent to child only, and weakly: cancelling a child leaves its parent alone,
    // and a parent does not keep children alive.
    std::vector<std::weak_ptr<State>> children;
    std::vector<std::weak_ptr<detail::Waker>> wakers;
    std::vector<std::pair<Executor, std::function<void()>>> callbacks;

    void cancel() {
        if (event.is_set()) return;
        std::vector<std::weak_ptr<State>> kids;
        std::vector<std::weak_ptr<detail::Waker>> woken;
        std::vector<std::pair<Executor, std::function<void()>>> calls;
        {
            std::lock_guard g(m);
            // Emptying the lists and setting the event under one lock means each registration is
            // either taken here or finds the token cancelled. If two threads cancel at once, the
            // second finds empty lists, so callbacks are posted once.
            kids.swap(children);
            woken.swap(wakers);
            calls.swap(callbacks);
            event.set();
        }
        for (auto& w : woken)
            if (auto k = w.lock()) k->notify();
        for (auto& [ex, fn] : calls) asio::post(ex, std::move(fn));
        for (auto& k : kids)
            if (auto c = k.lock()) c->cancel();
    }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
    auto c = std::make_shared<State>();
    bool cancel_now = false;
    {
        std::lock_guard g(state_->m);
        if (state_->event.is_set()) {
            cancel_now = true;
        } else {
            auto& v = state_->children;
            // Keeps a long-lived token from collecting entries for children that are gone.
            std::erase_if(v, [](const auto& w) { return w.expired(); });
            v.push_back(c);
        }
    }
    // Done after the parent's lock is let go; the child of a cancelled token is itself cancelled
    // before the caller gets it.
    if (cancel_now) c->cancel();
    return CancellationToken(c);
}

void CancellationToken::cancel() const { state_->cancel(); }

void CancellationToken::attach(const detail::WakerPtr& waker) const {
    {
        std::lock_guard g(state_->m);
        if (!state_->event.is_set()) {
            std::erase_if(state_->wakers, [](const auto& w) { return w.expired(); });
            state_->wakers.push_back(waker);
            return;
        }
    }
    // Already cancelled: no later cancel() would reach this waker, so it is notified now.
    waker->notify();
}
void CancellationToken::on_cancel(const Executor& ex, std::function<void()> fn) const {
    {
        std::lock_guard g(state_->m);
        if (!state_->event.is_set()) {
            state_->callbacks.emplace_back(ex, std::move(fn));
            return;
        }
    }
    // Posted here as in cancel(), so fn does not run inside the caller whichever came first.
    asio::post(ex, std::move(fn));
}
bool CancellationToken::is_cancelled() const { return state_->event.is_set(); }
Task<void> CancellationToken::cancelled() const {
    // The copy in the coroutine frame keeps the event alive if the token goes away during the
    // wait.
    auto s = state_;
    co_await s->event.wait();
}

// ------------------------------------------------------------ tasks

namespace {

std::mutex reporter_mutex;
TaskFailureReporter& reporter_locked() {
    static TaskFailureReporter reporter;
    return reporter;
}

void report_failure(const std::exception_ptr& e, const std::source_location& where) {
    if (!e) return;
    std::string what;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        what = x.what();
    } catch (...) {
        what = "unknown exception";
    }
    TaskFailureReporter reporter;
    {
        std::lock_guard g(reporter_mutex);
        // Copied so that the reporter runs without the mutex and may itself call
        // set_task_failure_reporter().
        reporter = reporter_locked();
    }
    if (reporter) {
        reporter(TaskFailure{what, where});
        return;
    }
    std::fprintf(stderr, "ERROR vantry_host::task: task spawned at %s:%u ended with an exception: %s\n",
                 where.file_name(), static_cast<unsigned>(where.line()), what.c_str());
}

}  // namespace

void set_task_failure_reporter(TaskFailureReporter reporter) {
    std::lock_guard g(reporter_mutex);
    reporter_locked() = std::move(reporter);
}

void spawn_task(const Executor& ex, Task<void> task, std::source_location where) {
    // A strand of its own keeps the task's handlers from running at the same time on two workers,
    // which parking relies on. An exception goes to the reporter instead of escaping from
    // io_.run().
    asio::co_spawn(asio::make_strand(ex), std::move(task), [where](std::exception_ptr e) { report_failure(e, where); });
}

void spawn_on(const Executor& strand, Task<void> task, std::source_location where) {
    asio::co_spawn(strand, std::move(task), [where](std::exception_ptr e) { report_failure(e, where); });
}

struct TaskTracker::State {
    std::mutex m;
    std::size_t count = 0;
    bool closed = false;
    Event empty_closed;

    void check_locked() {
        // Both conditions are needed: with two tasks running, close() sets nothing, the first end
        // leaves count at 1, and the second brings it to 0 and sets the event.
        if (closed && count == 0) empty_closed.set();
    }
};

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}

void TaskTracker::spawn(const Executor& ex, Task<void> task, std::source_location where) const {
    {
        std::lock_guard g(state_->m);
        // Counted before the task starts, so a close() straight after spawn() cannot take the
        // tracker for empty.
        ++state_->count;
    }
    auto s = state_;
    asio::co_spawn(asio::make_strand(ex), std::move(task), [s, where](std::exception_ptr e) {
        // Reported before the count drops, so a failure has been passed on by the time the last
        // task releases wait().
        report_failure(e, where);
        std::lock_guard g(s->m);
        --s->count;
        s->check_locked();
    });
}

void TaskTracker::spawn_on(const Executor& strand, Task<void> task, std::source_location where) const {
    {
        std::lock_guard g(state_->m);
        ++state_->count;
    }
    auto s = state_;
    asio::co_spawn(strand, std::move(task), [s, where](std::exception_ptr e) {
        report_failure(e, where);
        std::lock_guard g(s->m);
        --s->count;
        s->check_locked();
    });
}

void TaskTracker::close() const {
    std::lock_guard g(state_->m);
    state_->closed = true;
    // Covers a tracker that is already empty, where no task end is left to set the event.
    state_->check_locked();
}

bool TaskTracker::is_closed() const {
    std::lock_guard g(state_->m);
    return state_->closed;
}

std::size_t TaskTracker::len() const {
    std::lock_guard g(state_->m);
    return state_->count;
}

Task<void> TaskTracker::wait() const {
    auto s = state_;
    // Without close() this does not finish even when the count is 0, unless the waiting coroutine
    // is cancelled.
    co_await s->empty_closed.wait();
}

Task<void> stop_server_task(ServerHandle handle) {
    // Cancelling comes first so that tasks watching the token begin to end; closing then lets the
    // count reaching 0 release the wait. The handle is taken by value and so lives across the
    // suspension.
    handle.token.cancel();
    handle.tracker.close();
    co_await handle.tracker.wait();
}

}  // namespace vantry_host
