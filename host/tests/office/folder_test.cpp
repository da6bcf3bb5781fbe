/*
 * Checks the folder list from its JSON text up to concurrent edits of the file on disk. The JSON
 * tests compare parsed values, error messages and rendered bytes; the file tests go through the
 * blocking load and save; the fixture tests run coroutines on an io_context while a thread pool
 * does the file work. A change to a store has one order: take the write lock, load, edit, sort,
 * save, and release when the guard dies. The closing tests pin the order in which that lock admits
 * readers and writers.
 */
#include "office/folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "office_test_util.hpp"

namespace {

using namespace vantry_host::office;
using office_test::slurp;
using office_test::spit;
using office_test::TempDir;
namespace fs = std::filesystem;
namespace asio = boost::asio;

Folder folder(std::string id, std::string name, std::uint64_t at, bool archived = false, bool tmpl = false) {
    return Folder{std::move(id), std::move(name), "#f5d76e", at, archived, tmpl};
}

// The parser returns an optional list inside the result, hence the double dereference. The inner
// optional is taken to be set because text is passed here; an absent text gives an unset one.
IoResult<std::vector<Folder>> parse(const std::string& text) {
    auto r = parse_folders(std::string_view(text));
    if (!r) return std::unexpected(r.error());
    return **r;
}

TEST(FolderJson, PrettyFileLayout) {
    EXPECT_EQ(render_folders_pretty({}), "[]");
    std::vector<Folder> two = {folder("default", "Default", 100), folder("x1", "Rent strike", 200, true, true)};
    EXPECT_EQ(render_folders_pretty(two),
              "[\n"
              "  {\n"
              "    \"id\": \"default\",\n"
              "    \"name\": \"Default\",\n"
              "    \"color\": \"#f5d76e\",\n"
              "    \"createdAt\": 100,\n"
              "    \"archived\": false,\n"
              "    \"isTemplate\": false\n"
              "  },\n"
              "  {\n"
              "    \"id\": \"x1\",\n"
              "    \"name\": \"Rent strike\",\n"
              "    \"color\": \"#f5d76e\",\n"
              "    \"createdAt\": 200,\n"
              "    \"archived\": true,\n"
              "    \"isTemplate\": true\n"
              "  }\n"
              "]");
    EXPECT_EQ(write_folder_json(two[1]),
              "{\"id\":\"x1\",\"name\":\"Rent strike\",\"color\":\"#f5d76e\",\"createdAt\":200,\"archived\":true,"
              "\"isTemplate\":true}");
    std::string at_depth;
    // The last argument is the nesting depth. At 0 the members are indented by two spaces and the
    // closing brace stands at the margin, while the same folder inside the list above sits one
    // level deeper, with four and two.
    write_folder_pretty(two[0], at_depth, 0);
    EXPECT_TRUE(at_depth.starts_with("{\n  \"id\": \"default\",\n"));
    EXPECT_TRUE(at_depth.ends_with("\n}"));
}

TEST(FolderJson, TextIsEscapedMinimallyAndReadsBack) {
    Folder f = folder("a", "Line\nand \"quote\" \\ caf\xC3\xA9 \x01", 1);
    std::string text = render_folders_pretty(std::vector<Folder>{f});
    EXPECT_NE(text.find("\"name\": \"Line\\nand \\\"quote\\\" \\\\ caf\xC3\xA9 \\u0001\""), std::string::npos);
    auto back = parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::vector<Folder>{f});
}

TEST(FolderJson, ReadsWhatTheFormAllows) {
    struct Case {
        std::string text;
        std::vector<Folder> want;
    };
    // Members may come in any order, unknown ones are skipped, and a missing `archived` or
    // `isTemplate` reads as false. A folder may also be an array by position, so
    // `["b","B","c",6,true]` is archived but not a template. 18446744073709551615 is UINT64_MAX,
    // the largest number that fits the field.
    for (const auto& c : std::vector<Case>{
             {" \n [ ] \r\n", {}},
             {"[{\"id\":\"a\",\"name\":\"A\",\"color\":\"c\",\"createdAt\":5}]", {{"a", "A", "c", 5, false, false}}},
             {"[{\"createdAt\":5,\"isTemplate\":true,\"color\":\"c\",\"extra\":{\"x\":[null]},\"name\":\"A\",\"id\":\"a\"}]",
              {{"a", "A", "c", 5, false, true}}},
             {"[[\"a\",\"A\",\"c\",5],[\"b\",\"B\",\"c\",6,true],[\"d\",\"D\",\"c\",7,false,true]]",
              {{"a", "A", "c", 5, false, false}, {"b", "B", "c", 6, true, false}, {"d", "D", "c", 7, false, true}}},
             {"[{\"id\":\"a\",\"name\":\"A\",\"color\":\"c\",\"createdAt\":18446744073709551615}]",
              {{"a", "A", "c", UINT64_MAX, false, false}}},
         }) {
        auto r = parse(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().message;
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(FolderJson, RefusesTheWholeListOnAnyFault) {
    const std::string ok = "{\"id\":\"a\",\"name\":\"A\",\"color\":\"c\",\"createdAt\":5}";
    struct Case {
        std::string text;
        IoErrorKind kind;
        std::string message_start;
    };
    // The kind separates text that stops too early from text that is complete but wrong, so `[`
    // plus one folder is UnexpectedEof while `{}` is InvalidData. Array folders take 4 to 6
    // elements, hence the faults for 3 and 7. The explicit length in the last case keeps the NUL
    // in the text, where it must count as a trailing character rather than end the input.
    for (const auto& c : std::vector<Case>{
             {"", IoErrorKind::UnexpectedEof, "EOF while parsing a value at line 1 column 1"},
             {"  \n ", IoErrorKind::UnexpectedEof, "EOF while parsing a value at line 2"},
             {"[" + ok + ",", IoErrorKind::UnexpectedEof, "EOF while parsing a value"},
             {"[" + ok, IoErrorKind::UnexpectedEof, "EOF while parsing a list"},
             {"{}", IoErrorKind::InvalidData, "invalid type: map, expected a sequence"},
             {"null", IoErrorKind::InvalidData, "invalid type: null, expected a sequence"},
             {"[" + ok + ",{\"id\":\"b\",\"name\":\"B\",\"createdAt\":1}]", IoErrorKind::InvalidData,
              "missing field `color` at line 1"},
             {"[{}]", IoErrorKind::InvalidData, "missing field `id`"},
             {"[{\"id\":\"a\",\"id\":\"b\",\"name\":\"A\",\"color\":\"c\",\"createdAt\":5}]", IoErrorKind::InvalidData,
              "duplicate field `id`"},
             {"[{\"id\":\"a\",\"name\":\"A\",\"color\":\"c\",\"createdAt\":-1}]", IoErrorKind::InvalidData,
              "invalid value: integer `-1`, expected u64"},
             {"[{\"id\":\"a\",\"name\":\"A\",\"color\":\"c\",\"createdAt\":1.5}]", IoErrorKind::InvalidData,
              "invalid type: floating point `1.5`, expected u64"},
             {"[{\"id\":\"a\",\"name\":\"A\",\"color\":\"c\",\"createdAt\":\"5\"}]", IoErrorKind::InvalidData,
              "invalid type: string, expected u64"},
             {"[{\"id\":\"a\",\"name\":\"A\",\"color\":\"c\",\"createdAt\":5,\"archived\":null}]", IoErrorKind::InvalidData,
              "invalid type: null, expected a boolean"},
             {"[\"a\"]", IoErrorKind::InvalidData, "invalid type: string, expected struct Folder"},
             {"[[\"a\",\"A\",\"c\"]]", IoErrorKind::InvalidData, "invalid length 3, expected struct Folder with 4 elements"},
             {"[[\"a\",\"A\",\"c\",5,true,true,1]]", IoErrorKind::InvalidData,
              "invalid length 7, expected struct Folder with at most 6 elements"},
             {"[] []", IoErrorKind::InvalidData, "trailing characters"},
             {"[" + ok + std::string("]\0", 2), IoErrorKind::InvalidData, "trailing characters"},
         }) {
        auto r = parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
        // Only the start of the message is compared, as not every case spells out its position;
        // the next check then makes sure that a position is there.
        EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << c.text << " -> " << r.error().message;
        EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
    }
    // Absent text is a success without a list. The dereference strips the result, so this tests
    // the inner optional and not whether parsing failed.
    EXPECT_FALSE(*parse_folders(std::nullopt));
}

TEST(FolderJson, SortIsStableByCreationTime) {
    // A and B share the time 100, so only a stable sort guarantees that they keep their given
    // order.
    std::vector<Folder> list = {folder("late", "", 300), folder("A", "", 100), folder("B", "", 100)};
    sort_folders_by_created(list);
    EXPECT_EQ(list[0].id, "A");
    EXPECT_EQ(list[1].id, "B");
    EXPECT_EQ(list[2].id, "late");
    // The extreme values expose a comparison that goes through signed numbers: UINT64_MAX would
    // turn into -1 and sort before 0.
    std::vector<Folder> big = {folder("max", "", UINT64_MAX), folder("zero", "", 0)};
    sort_folders_by_created(big);
    EXPECT_EQ(big[0].id, "zero");
}

TEST(FolderFile, LoadAndSaveBlocking) {
    TempDir dir;
    auto path = folders_json_path(dir.path());
    // Missing file, also in a missing directory: an empty list.
    EXPECT_TRUE(load_folders_sync(path)->empty());
    EXPECT_TRUE(load_folders_sync(folders_json_path(dir / "gone"))->empty());

    // The file is out of order and its first entry has an unknown member, while `archived` is
    // absent throughout. Loading must sort it and fill in the defaults.
    spit(path,
         "[{\"id\":\"c\",\"name\":\"C\",\"color\":\"x\",\"createdAt\":300,\"extra\":1},"
         "{\"id\":\"A\",\"name\":\"A\",\"color\":\"x\",\"createdAt\":100},"
         "{\"id\":\"B\",\"name\":\"B\",\"color\":\"x\",\"createdAt\":100}]");
    auto list = load_folders_sync(path);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].id, "A");
    EXPECT_EQ((*list)[1].id, "B");
    EXPECT_EQ((*list)[2].id, "c");

    // Saving writes the parsed folders and not the text they came from: the unknown member is
    // gone, the defaulted flags are spelled out, and the file ends at the bracket without a
    // newline.
    ASSERT_TRUE(save_folders_sync(path, *list));
    std::string saved = slurp(path);
    EXPECT_EQ(saved.find("extra"), std::string::npos);
    EXPECT_NE(saved.find("\"archived\": false"), std::string::npos);
    EXPECT_EQ(saved.back(), ']');
    EXPECT_EQ(*load_folders_sync(path), *list);

    ASSERT_TRUE(save_folders_sync(path, {}));
    EXPECT_EQ(slurp(path), "[]");
}

TEST(FolderFile, DamagedFileFailsAndIsLeftAsItIs) {
    TempDir dir;
    auto path = folders_json_path(dir.path());
    // An empty file, a cut-off one and one that is not UTF-8. The empty file is an error although
    // a missing file is an empty list; otherwise a file that lost its content would pass for an
    // office without folders, and the next save would make the loss permanent.
    for (std::string damaged : {std::string(), std::string("[{\"id\":\"a\""), std::string("\xFF\xFE garbage")}) {
        spit(path, damaged);
        auto r = load_folders_sync(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(slurp(path), damaged);
    }
    fs::remove(path);
    // A directory in the file's place exists, so it must not be taken for a missing file. The
    // system's error number has to reach the caller.
    fs::create_directory(path);
    auto r = load_folders_sync(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error, EISDIR);
}

TEST(FolderFile, DefaultFolder) {
    // The id, name and colour are fixed; the argument becomes the creation time.
    Folder d = default_folder(42);
    EXPECT_EQ(d, (Folder{"default", "Default", "#f5d76e", 42, false, false}));
}

// The asynchronous forms run their file work on a separate pool.
class FolderAsync : public ::testing::Test {
protected:
    template <typename T>
    T run(asio::awaitable<T> task) {
        // Drives one coroutine to its end on the calling thread. The spawned coroutine counts as
        // outstanding work, so `run` does not return while its file job is still on the pool.
        // `run` leaves the context stopped, and without the restart the next call would return at
        // once and `get` would wait for good.
        auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
        io.run();
        io.restart();
        return fut.get();
    }

    asio::io_context io;
    // Declared after `io` and so destroyed before it: the pool's destructor joins its threads
    // while the context they post back to still exists.
    asio::thread_pool pool{2};
};

TEST_F(FolderAsync, LoadSaveAndLockedLoad) {
    TempDir dir;
    FolderStore store = FolderStore::for_office(dir.path());
    EXPECT_EQ(store.path, dir / "folders.json");
    auto blocking = pool.get_executor();

    auto empty = run(load_folders_locked(blocking, store));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    std::vector<Folder> list = {folder("b", "B", 2), folder("a", "A", 1)};
    ASSERT_TRUE(run(save_folders(blocking, store.path, list)));
    // save keeps the given order; load sorts.
    EXPECT_EQ(*parse(slurp(store.path)), list);
    auto loaded = run(load_folders(blocking, store.path));
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)[0].id, "a");

    spit(store.path, "[");
    auto bad = run(load_folders_locked(blocking, store));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, IoErrorKind::UnexpectedEof);
    // The lock is free again after a failed load.
    EXPECT_TRUE(store.lock->try_write());
}

TEST_F(FolderAsync, FailedSaveKeepsThePreviousFile) {
    TempDir dir;
    auto path = dir / "folders.json";
    spit(path, "[]");
    fs::create_directory(dir / "folders.json.tmp");  // the temporary cannot be created
    // The file inside keeps the directory from being removed as an empty one, so the temporary's
    // name stays blocked and the save has to fail before it touches the target.
    spit(dir / "folders.json.tmp" / "x", "");
    auto r = run(save_folders(pool.get_executor(), path, {folder("a", "A", 1)}));
    ASSERT_FALSE(r);
    EXPECT_EQ(slurp(path), "[]");
}

// Many concurrent changes on one host: every change follows the protocol
// under the store's lock, so none is lost.
TEST_F(FolderAsync, ConcurrentCreationsAllLand) {
    TempDir dir;
    FolderStore store = FolderStore::for_office(dir.path());
    auto blocking = pool.get_executor();
    constexpr int kCreations = 24;
    std::atomic<int> failures = 0;
    // The guard lives until the coroutine ends, on the early return too, so load and save form one
    // step. Without it two creations could load the same list and the later save would erase the
    // earlier folder. The closure must outlive its coroutines, since they reach their captures
    // through it; joining the threads below ensures that.
    auto create = [&](int n) -> asio::awaitable<void> {
        auto guard = co_await store.lock->write();
        auto list = co_await load_folders(blocking, store.path);
        if (!list) {
            ++failures;
            co_return;
        }
        // Times fall as `n` grows: creation 0 gets 1000 and creation 23 gets 977, so the last one
        // spawned must end up first in the file.
        list->push_back(folder("f" + std::to_string(n), "F", static_cast<std::uint64_t>(1000 - n)));
        sort_folders_by_created(*list);
        if (!co_await save_folders(blocking, store.path, std::move(*list))) ++failures;
    };
    for (int i = 0; i < kCreations; ++i) asio::co_spawn(io, create(i), asio::detached);
    // Run the context on several threads so waiters really contend.
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    auto final_list = load_folders_sync(store.path);
    ASSERT_TRUE(final_list);
    ASSERT_EQ(final_list->size(), static_cast<std::size_t>(kCreations));
    EXPECT_EQ(final_list->front().id, "f" + std::to_string(kCreations - 1));  // sorted by createdAt
}

TEST_F(FolderAsync, MutexServesWaitersInOrderAndGuardsRelease) {
    vantry_host::AsyncRwLock m;
    std::vector<int> order;
    auto task = [&](int n) -> asio::awaitable<void> {
        auto g = co_await m.write();
        order.push_back(n);
        co_return;
    };
    // The test takes the lock itself first, so that all five tasks have to queue before any of
    // them can run its body.
    auto first = m.try_write();
    ASSERT_TRUE(first);
    for (int i = 0; i < 5; ++i) asio::co_spawn(io, task(i), asio::detached);
    io.poll();  // all five are now waiting
    EXPECT_TRUE(order.empty());
    // Releasing admits task 0. Each task's guard dies when its coroutine ends and lets the next
    // one in, so the recorded order is the queue order.
    first.reset();
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    auto again = m.try_write();
    EXPECT_TRUE(again);
    // `again` still holds the lock, so a second attempt fails even on the same thread: the lock is
    // not recursive.
    EXPECT_FALSE(m.try_write());
}

// Readers share the lock; a writer waits for them, and readers that come after
// a waiting writer wait behind it, so a change is never starved or split.
TEST_F(FolderAsync, SharedSideLetsReadersTogetherButNotPastAWriter) {
    vantry_host::AsyncRwLock m;
    std::vector<std::string> events;
    // Keeps the guards after their coroutines have finished, so the test and not a coroutine's end
    // decides when the lock is released. It is declared after the lock, so guards left over at the
    // end are destroyed before it.
    struct Held {
        std::vector<vantry_host::AsyncRwLock::ReadGuard> reads;
        std::vector<vantry_host::AsyncRwLock::WriteGuard> writes;
        void clear() {
            reads.clear();
            writes.clear();
        }
    } held;
    auto reader = [&](std::string name) -> asio::awaitable<void> {
        auto g = co_await m.read();
        events.push_back(name);
        held.reads.push_back(std::move(g));
    };
    auto writer = [&](std::string name) -> asio::awaitable<void> {
        auto g = co_await m.write();
        events.push_back(name);
        held.writes.push_back(std::move(g));
    };
    asio::co_spawn(io, reader("r1"), asio::detached);
    asio::co_spawn(io, reader("r2"), asio::detached);
    // Polling runs what is ready without waiting for more, and stops the context once no work is
    // left. The restart before each poll makes sure that newly spawned or woken coroutines get to
    // run.
    io.restart();
    io.poll();
    EXPECT_EQ(events, (std::vector<std::string>{"r1", "r2"}));  // both hold it at once
    EXPECT_FALSE(m.try_write());
    // The lock is held for reading, so `r3` could join if only the holders counted. It has to
    // queue because `w` is already waiting.
    asio::co_spawn(io, writer("w"), asio::detached);
    asio::co_spawn(io, reader("r3"), asio::detached);
    io.restart();
    io.poll();
    EXPECT_EQ(events.size(), 2u);  // the writer waits for r1 and r2, r3 waits behind the writer
    held.clear();                  // r1 and r2 release
    io.restart();
    io.poll();
    EXPECT_EQ(events, (std::vector<std::string>{"r1", "r2", "w"}));
    // With the writer gone `r3` is admitted, and its guard now sits in `held` until the last clear
    // frees the lock.
    held.clear();  // the writer releases
    io.restart();
    io.poll();
    EXPECT_EQ(events, (std::vector<std::string>{"r1", "r2", "w", "r3"}));
    held.clear();
    EXPECT_TRUE(m.try_write());
}

}  // namespace
