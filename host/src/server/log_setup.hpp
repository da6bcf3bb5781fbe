// The server's logger: the filter from the environment, the sink and the line form.
#pragma once

#include "log/log.hpp"
#include "server/log_format.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantry_server {

inline constexpr const char* kLogFilterVariable = "VANTRY_LOG";
inline constexpr const char* kLogStyleVariable = "VANTRY_LOG_STYLE";

// A level filter of comma-separated directives: a level name, or a target
// prefix, "=" and a level. The directive with the longest matching target decides.
class LogFilter {
public:
    struct Directive {
        std::optional<std::string> target;
        int level;  // 0 off, then error 1 … trace 5
    };

    // Malformed directives are skipped; each gets one line in `warnings`.
    static LogFilter parse(std::string_view text, std::vector<std::string>* warnings = nullptr);

    bool enabled(vantry_host::log::Level level, std::string_view target) const;
    int max_level() const { return max_level_; }

private:
    std::vector<Directive> directives_;
    int max_level_ = 0;
};

// The filter text: the variable's value, "info" when it is unset.
std::string log_filter_text();

// "always", "never" or automatic; read, but lines never carry styling.
enum class LogStyle { Auto, Always, Never };
LogStyle read_log_style();

class ServerLogger final : public vantry_host::log::Logger {
public:
    ServerLogger(LogFilter filter, LineForm form);  // standard error
    ServerLogger(LogFilter filter, RotatingLogFile file);

    bool enabled(vantry_host::log::Level level, std::string_view target) const override;
    void log(const vantry_host::log::Record& record) override;

private:
    LogFilter filter_;
    LineForm form_;
    std::mutex mutex_;
    std::optional<RotatingLogFile> file_;
};

}  // namespace vantry_server
