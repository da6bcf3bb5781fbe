// Every command the front-end may invoke is registered and answers.
#include "app/commands.hpp"
#include "app/server_state.hpp"

#include <gtest/gtest.h>

#include <set>

TEST(AppCommands, AllEighteenRegisteredAndAnswering) {
    vantry_host::Runtime runtime(1, 1);
    app_lib::ServerState state(
        vantry_host::host::new_host_state_fixed_list(runtime.executor(), runtime.blocking_executor()));
    EXPECT_FALSE(state.paths.get());
    EXPECT_FALSE(state.elsewhere);
    std::set<std::string_view> names(app_lib::kCommandNames.begin(), app_lib::kCommandNames.end());
    EXPECT_EQ(names.size(), 18u);
    for (std::string_view name : app_lib::kCommandNames) {
        EXPECT_TRUE(app_lib::is_app_command(name));
        // The update check and discovery go to the network: their own tests
        // point them at local peers.
        if (name == "check_for_update" || name == "discover_hosts") continue;
        auto r = app_lib::run_command(state, name, "{}");
        if (!r) {
            EXPECT_EQ(r.error().find("not built yet"), std::string::npos) << name;
        }
        // office_status needs nothing and answers at once; the rest refuse "{}".
        if (name == "office_status") {
            EXPECT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r) << name;
        EXPECT_FALSE(r.error().empty()) << name;
    }
    for (std::string_view other : {"", "List_offices", "harness_echo", "window:close"}) {
        EXPECT_FALSE(app_lib::is_app_command(other));
        auto r = app_lib::run_command(state, other, "{}");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Command " + std::string(other) + " not found");
    }
    runtime.shutdown();
}

TEST(AppState, PathsAreSetOnce) {
    app_lib::SetOnce<app_lib::AppPaths> paths;
    EXPECT_TRUE(paths.set({"/a/offices.json", "/a", "/w"}));
    EXPECT_FALSE(paths.set({"/b/offices.json", "/b", "/w2"}));
    EXPECT_EQ(paths.get()->data_dir, "/a");
}
