// A real office in a temporary directory, served by the host of a test
// ServerState on free ports, for the commands that need the served office.
#pragma once

#include "app/path_grants.hpp"
#include "app/server_state.hpp"
#include "../app/app_test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace app_test {

struct ServedOfficeFixture : ::testing::Test {
    void serve() {
        auto opened = vantry_host::office::open_office_dir(tmp / "office", "Test office");
        ASSERT_TRUE(opened) << vantry_host::office::to_string(opened.error());
        handle.emplace(std::move(*opened));
        fs::create_directories(tmp / "web");
        auto served = vantry_host::host::start_host_blocking(tmp / "web", *fixture.state.host, *handle, 0, 0, false);
        ASSERT_TRUE(served) << served.error().text();
        office_dir = served->office_dir;
    }
    void TearDown() override {
        if (handle) vantry_host::host::stop_host_blocking(*fixture.state.host);
    }
    // A dialog returned it.
    static void grant(const fs::path& p, app_lib::PathGrantKind kind) { app_lib::path_grants().grant(p.string(), kind); }

    TempDir tmp;
    StateFixture fixture;
    std::optional<vantry_host::office::OfficeHandle> handle;
    fs::path office_dir;
};

}  // namespace app_test
