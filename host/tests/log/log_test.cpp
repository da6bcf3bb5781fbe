/*
 * Installs a capturing logger as the process-wide sink, sends messages through the level helpers
 * and checks which records arrive and with what target, level and text. The printed level names
 * are checked separately against a table.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

using namespace vantry_host;

struct Captured {
    log::Level level;
    std::string target;
    std::string message;
};

class CapturingLogger final : public log::Logger {
public:
    // Trace compares above Debug and is turned away here, while Info and Warn pass. The target
    // must also begin with the prefix, so the error from `other::module` is dropped whatever its
    // level.
    bool enabled(log::Level level, std::string_view target) const override {
        return level <= log::Level::Debug && target.starts_with("vantry_host");
    }
    void log(const log::Record& r) override {
        std::lock_guard lock(mutex);
        records.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    std::mutex mutex;
    std::vector<Captured> records;
};

TEST(Log, RecordsCarryTargetLevelAndFormattedMessage) {
    auto logger = std::make_shared<CapturingLogger>();
    log::set_logger(logger);
    log::info("vantry_host::office", "Opened {} at {}", "Office", 42);
    log::trace("vantry_host::office", "dropped by the filter {}", 1);
    log::error("other::module", "dropped: wrong target");
    log::warn("vantry_host::gate", "{:>3}|", 7);
    // Uninstalls the logger so later messages do not reach it; the local pointer keeps the records
    // alive for the checks below.
    log::set_logger(nullptr);

    ASSERT_EQ(logger->records.size(), 2u);
    EXPECT_EQ(logger->records[0].level, log::Level::Info);
    EXPECT_EQ(logger->records[0].target, "vantry_host::office");
    EXPECT_EQ(logger->records[0].message, "Opened Office at 42");
    EXPECT_EQ(logger->records[1].message, "  7|");
}

TEST(Log, LevelNames) {
    const std::pair<log::Level, std::string_view> cases[] = {
        {log::Level::Error, "ERROR"}, {log::Level::Warn, "WARN"}, {log::Level::Info, "INFO"},
        {log::Level::Debug, "DEBUG"}, {log::Level::Trace, "TRACE"}};
    for (auto [level, name] : cases) EXPECT_EQ(log::level_name(level), name);
}

}  // namespace
