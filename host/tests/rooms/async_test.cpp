/*
 * Exercises the async building blocks of the rooms: cancellation tokens, spawned and tracked
 * tasks, the bounded queue, the broadcast, the read-write lock and the pool for blocking jobs.
 * Most tests hand a coroutine to run, which drives it on a Runtime and returns its result to the
 * test thread. The coroutine lambdas take what they need as parameters instead of captures,
 * because a temporary closure is gone before its coroutine resumes. Where order matters, it is
 * forced by tokens, promises or the lock's queue length, and long timeouts are only ceilings.
 */
#include "async/lock.hpp"
#include "async/queue.hpp"
#include "async/task.hpp"
#include "room_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>

using namespace vantry_host;
using room_test::run;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Cancelling flows down to children and grandchildren, and a child made afterwards starts out
// cancelled; it never flows up, so cancelling c leaves its parent alone.
TEST(RoomAsync, CancellationReachesChildrenMadeBeforeAndAfter) {
    CancellationToken root;
    auto a = root.child();
    auto aa = a.child();
    EXPECT_FALSE(aa.is_cancelled());
    root.cancel();
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_TRUE(aa.is_cancelled());
    EXPECT_TRUE(root.child().is_cancelled());
    CancellationToken other;
    auto c = other.child();
    c.cancel();
    EXPECT_FALSE(other.is_cancelled());
}

// A cancel callback runs once, on its executor, when the token or a parent is
// cancelled, and at once on a token already cancelled; a token dropped
// uncancelled lets go of its callbacks unrun (a connection that ends without
// its token cancelled leaves nothing behind).
TEST(RoomAsync, CancelCallbacksRunOnceOnCancelAndDieWithAnUncancelledToken) {
    // No thread runs this context, so callbacks run only inside drain, on the test thread; that is
    // why runs can be a plain int.
    asio::io_context io;
    const Executor ex = io.get_executor();
    auto drain = [&] {
        // A poll that runs out of work leaves the context stopped, and without the restart later
        // polls would return without running anything.
        io.restart();
        io.poll();
    };
    int runs = 0;
    CancellationToken root;
    auto child = root.child();
    child.on_cancel(ex, [&] { ++runs; });
    drain();
    EXPECT_EQ(runs, 0);
    root.cancel();
    EXPECT_EQ(runs, 0);  // posted, not run inside cancel
    drain();
    EXPECT_EQ(runs, 1);
    // The child was already cancelled through root, so this second cancel must not post the
    // callback again.
    child.cancel();
    drain();
    EXPECT_EQ(runs, 1);
    child.on_cancel(ex, [&] { ++runs; });
    drain();
    EXPECT_EQ(runs, 2);

    auto held = std::make_shared<int>(0);
    // The only strong reference moves into the callback below, so watch expires exactly when the
    // callback itself is destroyed.
    std::weak_ptr<int> watch = held;
    {
        CancellationToken t;
        t.on_cancel(ex, [held = std::move(held), &runs] { ++runs; });
    }
    // Checked before drain: letting go of the callback must not depend on the executor running.
    EXPECT_TRUE(watch.expired());
    drain();
    EXPECT_EQ(runs, 2);
}

TEST(RoomAsync, TokenWaitWinsARaceAgainstALongSleep) {
    Runtime rt(2, 1);
    CancellationToken t;
    auto r = run(rt, [](CancellationToken t) -> Task<int> {
        auto ex = co_await asio::this_coro::executor;
        spawn_task(ex, [](CancellationToken t) -> Task<void> {
            co_await sleep_for(5ms);
            t.cancel();
        }(t));
        // The result's index tells which side finished first, 0 being the token, and the losing
        // wait is cancelled. The 30 seconds pass only if the cancel fails to wake the wait.
        auto v = co_await (t.cancelled() || sleep_for(30s));
        co_return static_cast<int>(v.index());
    }(t));
    EXPECT_EQ(r, 0);
}

TEST(RoomAsync, TrackerWaitsForEveryTaskAfterClose) {
    Runtime rt(4, 1);
    TaskTracker tr;
    CancellationToken token;
    std::atomic<int> ended{0};
    for (int i = 0; i < 5; ++i)
        tr.spawn(rt.executor(), [](CancellationToken t, std::atomic<int>& e) -> Task<void> {
            // Nothing in the test cancels the token directly, so these tasks can end only if
            // stop_server_task does. That also makes the count of 5 below certain.
            co_await t.cancelled();
            // Keeps each task running a little past the cancel, so a stop that did not wait would
            // find fewer than 5 ended.
            co_await sleep_for(1ms);
            ++e;
        }(token.child(), ended));
    EXPECT_EQ(tr.len(), 5u);
    run(rt, [](ServerHandle h) -> Task<bool> {
        co_await stop_server_task(h);
        co_return true;
    }(ServerHandle{token, tr}));
    EXPECT_EQ(ended.load(), 5);
    EXPECT_EQ(tr.len(), 0u);
}

// Every way of spawning reports a task that ends with an exception, with what
// it threw and the line it was spawned from; a tracked one still counts as ended.
TEST(RoomAsync, TaskThatThrowsIsReportedWithWhatAndWhere) {
    Runtime rt(2, 1);
    // The reporter runs on the runtime's threads while the test thread waits, so seen is touched
    // only under this mutex.
    std::mutex m;
    std::vector<std::pair<std::string, unsigned>> seen;
    std::condition_variable cv;
    set_task_failure_reporter([&](const TaskFailure& f) {
        std::lock_guard g(m);
        EXPECT_TRUE(std::string_view(f.where.file_name()).ends_with("async_test.cpp")) << f.where.file_name();
        seen.emplace_back(std::string(f.what), static_cast<unsigned>(f.where.line()));
        cv.notify_all();
    });
    // The sleep puts a suspension before the throw, so the exception comes from a resumed task and
    // not from the spawning call.
    auto thrower = [](const char* what) -> Task<void> {
        co_await sleep_for(0ms);
        if (*what) throw std::runtime_error(what);
    };
    TaskTracker tr;
    std::vector<std::pair<std::string, unsigned>> want;
    // Each expected line number is __LINE__ - 1, so a spawn call must stay on one line with its
    // want entry directly below; even a comment between the two would break the match.
    spawn_task(rt.executor(), thrower("from spawn_task"));
    want.emplace_back("from spawn_task", __LINE__ - 1);
    spawn_on(asio::make_strand(rt.executor()), thrower("from spawn_on"));
    want.emplace_back("from spawn_on", __LINE__ - 1);
    tr.spawn(rt.executor(), thrower("from a tracker"));
    want.emplace_back("from a tracker", __LINE__ - 1);
    tr.spawn_on(asio::make_strand(rt.executor()), thrower("from a tracker's strand"));
    want.emplace_back("from a tracker's strand", __LINE__ - 1);
    spawn_task(rt.executor(), thrower(""));  // ends well: nothing to report
    {
        std::unique_lock g(m);
        ASSERT_TRUE(cv.wait_for(g, 20s, [&] { return seen.size() == want.size(); }));
        // The tasks fail concurrently, in no fixed order, so both lists are sorted before they are
        // compared.
        std::sort(seen.begin(), seen.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(seen, want);
    }
    // The fresh token reaches none of the tasks; they end by themselves, and the stop returns only
    // if those that threw were counted off too.
    run(rt, [](ServerHandle h) -> Task<bool> {
        co_await stop_server_task(h);
        co_return true;
    }(ServerHandle{CancellationToken{}, tr}));
    EXPECT_EQ(tr.len(), 0u);
    // The reporter refers to locals of this test, so it has to be replaced before they go out of
    // scope.
    set_task_failure_reporter({});
}

TEST(RoomAsync, BoundedQueueWaitsWhenFullAndClosesBothWays) {
    Runtime rt(2, 1);
    auto [tx, rx] = BoundedQueue<int>::make(2);
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    EXPECT_EQ(tx.try_send(2), TrySend::Sent);
    // Refused without queueing anything; the 3 received below comes from the waiting send.
    EXPECT_EQ(tx.try_send(3), TrySend::Full);
    // A sender waiting for room gets it once the receiver takes one.
    auto got = run(rt, [](BoundedQueue<int>::Sender tx, BoundedQueue<int>::Receiver& rx) -> Task<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        spawn_task(ex, [](BoundedQueue<int>::Sender tx) -> Task<void> { co_await tx.send(3); }(tx));
        // While this sender lived, the last recv would wait forever instead of reporting the end.
        tx = {};
        std::vector<int> v;
        while (auto x = co_await rx.recv()) v.push_back(*x);
        co_return v;  // ends once every sender is gone and the queue is drained
    }(std::move(tx), rx));
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));

    auto [tx2, rx2] = BoundedQueue<int>::make(1);
    EXPECT_EQ(tx2.try_send(1), TrySend::Sent);
    auto sent = run(rt, [](BoundedQueue<int>::Sender tx, BoundedQueue<int>::Receiver rx) -> Task<bool> {
        auto ex = co_await asio::this_coro::executor;
        spawn_task(ex, [](BoundedQueue<int>::Receiver rx) -> Task<void> {
            co_await sleep_for(5ms);
            rx.close();  // a waiting sender learns the receiver is gone
        }(std::move(rx)));
        co_return co_await tx.send(2);
    }(tx2, std::move(rx2)));
    EXPECT_FALSE(sent);
    // Nobody ever took the 1, yet the answer is Closed and not Full.
    EXPECT_EQ(tx2.try_send(5), TrySend::Closed);
}

TEST(RoomAsync, BroadcastReceiverLearnsHowManyFramesItMissed) {
    Runtime rt(2, 1);
    auto tx = Broadcast<int>::make(4);
    tx.send(0);  // before the subscription: never seen
    auto rx = tx.subscribe();
    // Ten frames into a capacity of 4 leave 7 to 10 held. Frames 1 to 6 are lost, so the first
    // recv reports 6 skipped, noted as -6.
    for (int i = 1; i <= 10; ++i) tx.send(i);
    auto seen = run(rt, [](Broadcast<int>::Receiver rx, Broadcast<int>::Sender tx) -> Task<std::vector<long>> {
        std::vector<long> v;
        tx = {};  // last sender gone: the receiver drains, then sees the close
        for (;;) {
            auto r = co_await rx.recv();
            // Alternative 0 is a frame and 1 a lag; what remains is the close, which ends the
            // loop.
            if (auto* x = std::get_if<0>(&r)) v.push_back(*x);
            else if (auto* l = std::get_if<1>(&r)) v.push_back(-static_cast<long>(l->skipped));
            else break;
        }
        co_return v;
    }(rx, std::move(tx)));
    EXPECT_EQ(seen, (std::vector<long>{-6, 7, 8, 9, 10}));
}

TEST(RoomAsync, RwLockIsFairAndServesBlockingThreads) {
    Runtime rt(4, 2);
    AsyncRwLock lock;
    std::vector<std::string> order;
    std::mutex om;
    auto note = [&](std::string s) {
        std::lock_guard g(om);
        order.push_back(std::move(s));
    };
    // Held by the test thread so that the writer has to queue.
    auto r1 = lock.read_blocking();
    std::promise<void> writer_done, reader_done;
    // A writer queues behind the reader; a later reader queues behind the writer.
    spawn_task(rt.executor(), [](AsyncRwLock& l, auto note, std::promise<void>& p) -> Task<void> {
        auto g = co_await l.write();
        note("w");
        co_await sleep_for(2ms);
        g.release();
        p.set_value();
    }(lock, note, writer_done));
    while (lock.queued() < 1) std::this_thread::yield();
    EXPECT_FALSE(lock.try_write());
    // A plain thread, since read_blocking blocks its caller. Only a reader holds the lock now, so
    // an unfair lock would let this one in at once and the queue would never reach 2.
    std::thread t([&] {
        auto g = lock.read_blocking();
        note("r2");
        reader_done.set_value();
    });
    while (lock.queued() < 2) std::this_thread::yield();
    // Noted before the release, because the writer may run the moment the lock is free and could
    // otherwise get its note in first.
    note("r1-release");
    r1.release();
    writer_done.get_future().get();
    reader_done.get_future().get();
    t.join();
    EXPECT_EQ(order, (std::vector<std::string>{"r1-release", "w", "r2"}));
}

TEST(RoomAsync, BlockingJobsRunOffTheRuntimeAndReportThrows) {
    Runtime rt(2, 2);
    auto r = run(rt, [](Executor pool) -> Task<std::string> {
        auto caller = std::this_thread::get_id();
        // Gives 7 only on a thread other than the coroutine's, so the result itself shows where
        // the job ran.
        auto off_thread = [caller] { return std::this_thread::get_id() != caller ? 7 : 0; };
        auto throws = []() -> int { throw std::runtime_error("disk gone"); };
        auto a = co_await run_blocking(pool, std::move(off_thread));
        auto b = co_await run_blocking(pool, std::move(throws));
        // The exception thrown in the pool comes back as an error holding its text, instead of
        // being thrown again at the co_await.
        co_return std::to_string(*a) + "/" + b.error();
    }(rt.blocking_executor()));
    EXPECT_EQ(r, "7/disk gone");
}

}  // namespace

namespace {
TEST(RoomAsync, SharedFramesCrossRacedQueuesIntact) {
    using F = std::shared_ptr<const std::vector<std::uint8_t>>;
    Runtime rt(2, 1);
    auto q = BoundedQueue<F>::make(4);
    auto tx = std::move(q.first);
    // Never cancelled, so its wait must lose the race and be cancelled without harming the
    // received frame.
    CancellationToken never;
    tx.try_send(std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 1, 0}));
    auto got = run(rt, [](BoundedQueue<F>::Receiver rx, CancellationToken never) -> Task<std::vector<std::uint8_t>> {
        auto next = co_await (never.cancelled() || rx.recv());
        // Index 1 is the recv side; std::get would throw if the token had won. Below, the first
        // star opens the received optional and the second the shared pointer.
        auto& msg = std::get<1>(next);
        co_return std::vector<std::uint8_t>(**msg);
    }(std::move(q.second), never));
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0, 0, 1, 0}));
}
}  // namespace
