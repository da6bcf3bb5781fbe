/*
 * Turns the command line into one command, runs it and maps its result to the process exit status.
 * Serving goes through serve(), which reports errors through the log; the office and service
 * commands share one path that prints the error to standard error. Each command returns its error
 * instead of printing it, so the message appears in one place per path.
 */
#include "server/server_main.hpp"

#include "server/cli.hpp"
#include "server/command_error.hpp"
#include "server/office_cmd.hpp"
#include "server/serve.hpp"
#include "server/launchd/service_cmd.hpp"
#include "server/signals.hpp"

#include "log/log.hpp"

#include <cstdio>
#include <expected>

namespace vantry_server {

// serve.hpp does not declare this, so a change to its signature in serve.cpp must be repeated
// here.
void install_drop_logger();  // serve.cpp

namespace {

constexpr std::string_view kTarget = "vantry_host::server";

using CommandOutcome = std::expected<void, CommandError>;

CommandOutcome run_office_command(const OfficeCommand& command) {
    return std::visit(
        [](const auto& c) -> CommandOutcome {
            using T = std::decay_t<decltype(c)>;
            // The choice must be made at compile time: with a plain if, every branch would have to
            // accept every argument type. The last branch takes whatever is left, so a new
            // alternative needs a branch above it.
            if constexpr (std::is_same_v<T, OfficeInfoArgs>) return office_info(c);
            else if constexpr (std::is_same_v<T, OfficeRenameArgs>) return office_rename(c);
            else return office_import(c);
        },
        command.command);
}

CommandOutcome run_service_command(const ServiceCommand& command) {
    return std::visit(
        [](const auto& c) -> CommandOutcome {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, ServiceInstallArgs>)
                return launchd::launchd_install(c);
            else if constexpr (std::is_same_v<T, ServiceUninstall>) return launchd::launchd_uninstall();
            else if constexpr (std::is_same_v<T, ServiceStatus>) return launchd::launchd_status();
            else if constexpr (std::is_same_v<T, ServiceStart>) return launchd::launchd_start();
            else if constexpr (std::is_same_v<T, ServiceStop>) return launchd::launchd_stop();
            else return launchd::launchd_restart();
        },
        command.command);
}

// A finished serve gives one of two statuses, so the caller can tell a wish to restart from a
// plain stop.
int serve(const ServeArgs& args) {
    auto outcome = run_serve(args);
    if (outcome) return outcome->restart ? kExitRestart : kExitOk;
    const CommandError& error = outcome.error();
    vantry_host::log::error(kTarget, "{}", error.message);
    // The log already put it on standard error when it writes there and keeps errors.
    bool shown = !args.log_file && vantry_host::log::enabled(vantry_host::log::Level::Error, kTarget);
    // With a log file the message goes to both the file and standard error; without one it is
    // printed here only if the filter drops errors, so it never shows twice.
    if (!shown) std::fprintf(stderr, "%s\n", error.message.c_str());
    return error.status;
}

}  // namespace

int server_main(const std::vector<std::string>& args) {
    ignore_sigpipe_for_process();
    // Commands other than serve log nothing; serve installs its own logger.
    install_drop_logger();

    auto cli = parse_cli(args);
    if (!cli) {
        // A parse that yields no command is not always a failure: the error itself says which
        // stream and status apply.
        std::fputs(cli.error().text.c_str(), cli.error().to_stdout ? stdout : stderr);
        std::fflush(stdout);
        return cli.error().status;
    }
    // No command at all means serve, with the options parsed at the top level.
    if (!cli->command) return serve(cli->serve);
    if (auto* s = std::get_if<ServeArgs>(&*cli->command)) return serve(*s);

    // Only two alternatives remain here; a third would make the second std::get throw.
    CommandOutcome outcome = std::holds_alternative<OfficeCommand>(*cli->command)
                                 ? run_office_command(std::get<OfficeCommand>(*cli->command))
                                 : run_service_command(std::get<ServiceCommand>(*cli->command));
    // Flushed before the error is printed, so the two keep their order when both streams end up in
    // one place.
    std::fflush(stdout);
    if (outcome) return kExitOk;
    std::fprintf(stderr, "%s\n", outcome.error().message.c_str());
    return outcome.error().status;
}

}  // namespace vantry_server
