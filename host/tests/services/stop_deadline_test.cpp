// A stop that runs out of time with update writes still queued for the room
// stores: they are written before the office is let go, or the log says how
// many were not. The stalled host runs in a child process that ends right
// after the stop, as a process whose stop failed does; a restart then reads
// the office.
#include "../rooms/room_test_support.hpp"
#include "host_fixture.hpp"
#include "services/host.hpp"

#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <future>

using namespace vantry_host;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kUpdates = 5;

// The child's log goes to standard error, where the death test reads it.
class StderrLogger : public log::Logger {
public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& r) override { std::fprintf(stderr, "%s\n", std::string(r.message).c_str()); }
};

// Starts a host on the office, opens board f1 and applies updates while the
// stop cannot finish: every blocking-pool thread is held, or every store
// write hangs. Stops with a short deadline and ends the process at once.
[[noreturn]] void stall_the_stop(const fs::path& base, bool writes_hang, Clock::duration writes_wait) {
    log::set_logger(std::make_shared<StderrLogger>());
    Runtime rt(2, 2);
    RoomTimings timings;
    timings.queued_writes_wait = writes_wait;
    auto state = host::new_host_state(rt.executor(), rt.blocking_executor(), timings);
    vantry_test::Office office(base / "office");
    auto started = host::start_host_blocking(base / "web", *state, office.handle, 0, 0, false);
    if (!started) _exit(10);
    auto room = room_test::run(rt, get_or_open_room(state->hub, RoomKey::board("f1"), started->office_dir, true));
    if (!room) _exit(11);

    std::promise<void> never;
    std::shared_future<void> forever = never.get_future().share();
    if (writes_hang) {
        set_store_fault_for_tests([forever](std::string_view op) {
            if (op == "put") forever.wait();
            return false;
        });
    } else {
        std::atomic<int> held{0};
        for (int i = 0; i < 2; ++i) {
            asio::post(rt.blocking_executor(), [forever, &held] {
                ++held;
                forever.wait();
            });
        }
        if (!room_test::wait_until([&] { return held.load() == 2; })) _exit(12);
    }
    for (int i = 0; i < kUpdates; ++i) {
        auto u = room_test::map_set(7, static_cast<std::uint64_t>(i), "root", "k" + std::to_string(i),
                                    crdt::Any(static_cast<double>(i)));
        auto w = (*room)->doc->lock().write_blocking();
        if (!(*room)->doc->get().doc->apply_update(u)) _exit(13);
    }
    const bool in_time = host::stop_host_blocking(*state, 200ms);
    if (in_time) _exit(14);
    std::fflush(stderr);
    _exit(static_cast<int>(state->hub->writes->pending()));
}

// The root map of board f1 as a restarted host reads it.
crdt::Any board_after_restart(const fs::path& base) {
    Runtime rt(2, 2);
    auto state = host::new_host_state(rt.executor(), rt.blocking_executor());
    vantry_test::Office office(base / "office");
    auto started = host::start_host_blocking(base / "web", *state, office.handle, 0, 0, false);
    EXPECT_TRUE(started.has_value());
    auto snap = room_test::run(rt, snapshot_board(state->hub, "f1"));
    EXPECT_TRUE(snap.has_value());
    host::stop_host_blocking(*state);
    rt.shutdown();
    if (!snap) return crdt::Any();
    return room_test::map_of_state(room_test::text_of(snap->update), "root");
}

}  // namespace

// This one first, while the process has no thread a fork would lose: the
// restart in the next one leaves RocksDB's threads running.
TEST(StopDeadline, WritesThatCannotFinishAreCountedInTheLog) {
    const fs::path base = vantry_test::temp_dir("stop-deadline");
    vantry_test::make_web_root(base);
    EXPECT_EXIT(stall_the_stop(base, true, 300ms), ::testing::ExitedWithCode(kUpdates),
                ::testing::HasSubstr("The stop ran out of time with 5 board update(s) not yet stored"));
    std::error_code ec;
    fs::remove_all(base, ec);
}

TEST(StopDeadline, QueuedUpdateWritesAreStoredBeforeTheOfficeIsLetGo) {
    const fs::path base = vantry_test::temp_dir("stop-deadline");
    vantry_test::make_web_root(base);
    EXPECT_EXIT(stall_the_stop(base, false, 20s), ::testing::ExitedWithCode(0),
                ::testing::AllOf(::testing::HasSubstr("The host did not stop within 200 ms"),
                                 ::testing::Not(::testing::HasSubstr("not yet stored"))));
    crdt::AnyObject expected;
    for (int i = 0; i < kUpdates; ++i)
        expected.push_back(crdt::AnyEntry{"k" + std::to_string(i), crdt::Any(static_cast<double>(i))});
    EXPECT_EQ(board_after_restart(base), crdt::Any(std::move(expected)));
    std::error_code ec;
    fs::remove_all(base, ec);
}
