/*
 * Turns the argument list into a typed Cli value, or into a CliExit with the text to show and the
 * exit status. cli_command declares the commands and binds each option to a field of one
 * Definition, which CLI11 fills during the parse. parse_cli then finds the deepest command
 * reached, refuses mixtures of top-level options and a command, and converts the raw fields into
 * that command's arguments. Ports, counts, intervals and formats stay text until read_serve_args
 * checks them, so their error messages are worded here and not by CLI11.
 */
#include "server/cli.hpp"

#include "server/text.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <memory>

namespace vantry_server {
namespace {

constexpr std::string_view kProgram = "vantry-server";
constexpr std::string_view kAbout = "Serve one Vantry office to the local network, with no window.";

// The decimal defaults of the numeric options, made once and kept for the run.
struct CliDefaults {
    std::string http_port = std::to_string(3883);
    std::string ws_port = std::to_string(8080);
    std::string backup_keep = std::to_string(7);
};
// The static is built on the first call, so the top-level options and those of the serve command
// take their defaults from the same strings.
const CliDefaults& init_cli_default() {
    static const CliDefaults defaults;
    return defaults;
}

struct UsageError {
    std::string message;
};

// The serve options of one command, held as the parser saw them.
struct ServeOptions {
    // CLI11 keeps references to these fields and writes to them while parsing, so the struct must
    // stay at the same address from add_serve_options until the parse is over.
    std::string office, web_root, log_file, backup_dir;
    std::string http_port, ws_port, backup_every, backup_keep, backup_format;
    bool create = false, wait = false, no_mdns = false, restart_on_update = false,
         print_ready = false;
    // These pointers belong to the CLI::App. They are kept because a path's text alone does not
    // tell an option left out from one that was given; path_of asks the option itself.
    CLI::Option* office_opt = nullptr;
    CLI::Option* web_root_opt = nullptr;
    CLI::Option* log_file_opt = nullptr;
    CLI::Option* backup_dir_opt = nullptr;
    // Holds each serve option in declared order, for the lookup by name in read_serve_args and for
    // the check in parse_cli that options and a command are not mixed.
    std::vector<CLI::Option*> all;
};

// A repeated option becomes a parse error instead of one value silently winning: `--ws-port 1
// --ws-port 2` is refused. The option is returned so that calls can be chained.
CLI::Option* once(CLI::Option* o) { return o->multi_option_policy(CLI::MultiOptionPolicy::Throw); }

// Called twice, for the top-level command and for `serve`, each with its own ServeOptions. Both
// `--create` and `serve --create` therefore parse, and parse_cli can still tell on which side an
// option stood.
void add_serve_options(CLI::App& app, ServeOptions& s) {
    const auto& d = init_cli_default();
    // A new serve option has to go through this helper: one declared without it could be repeated
    // under CLI11's own policy and would be missing from the mixing check.
    auto add = [&](CLI::Option* o) {
        s.all.push_back(once(o));
        return o;
    };
    s.office_opt = add(app.add_option("--office", s.office,
                                      "The office to serve. Without it: the office the Vantry app "
                                      "opened last, else the app's own data directory")
                           ->type_name("DIR"));
    add(app.add_flag("--create", s.create, "Make an office at DIR when DIR is missing or empty"));
    add(app.add_flag("--wait", s.wait,
                     "When another Vantry has the office open, wait until it closes"));
    // default_val also writes its text into the bound field, while the option's count stays 0.
    // Without the option, read_serve_args thus reads "3883" here although given() is false.
    add(app.add_option("--http-port", s.http_port,
                       "The port browsers open. A taken port is an error; 0 is any free port")
            ->type_name("PORT")
            ->default_val(d.http_port));
    add(app.add_option("--ws-port", s.ws_port,
                       "The port boards sync over. A taken port is an error; 0 is any free port")
            ->type_name("PORT")
            ->default_val(d.ws_port));
    s.web_root_opt = add(app.add_option("--web-root", s.web_root,
                                        "The app to serve. Without it: the copy installed beside "
                                        "this program")
                             ->type_name("DIR"));
    add(app.add_flag("--no-mdns", s.no_mdns,
                     "Announce nothing over mDNS (for a machine that runs Avahi)"));
    s.log_file_opt = add(app.add_option("--log-file", s.log_file,
                                        "Write the log to PATH instead of stderr. The server "
                                        "rotates it at 5 MB")
                             ->type_name("PATH"));
    add(app.add_flag("--restart-on-update", s.restart_on_update,
                     "Exit with status 75 when this program's file is replaced, so a service "
                     "manager starts the new version"));
    add(app.add_flag("--print-ready", s.print_ready,
                     "Print one VANTRY_HOST_SERVICES_READY line of JSON on stdout once serving"));
    s.backup_dir_opt = add(app.add_option("--backup-dir", s.backup_dir,
                                          "Back the office up into DIR on a schedule, each backup "
                                          "a directory of its own. DIR is never inside the office")
                               ->type_name("DIR"));
    add(app.add_option("--backup-every", s.backup_every, "How often to back up, as 24h, 30m or 7d")
            ->type_name("INTERVAL")
            ->default_val("24h"));
    add(app.add_option("--backup-keep", s.backup_keep,
                       "How many backups to keep. The server removes the oldest beyond that")
            ->type_name("N")
            ->default_val(d.backup_keep));
    add(app.add_option("--backup-format", s.backup_format,
                       "markdown, which a person reads, or json, which Vantry could read back")
            ->type_name("FORMAT")
            ->default_val("markdown"));
}

// Counts what the command line supplied; a default does not count. The mixing check in parse_cli
// depends on this, since otherwise the defaulted ports would look like options placed before a
// command.
bool given(const CLI::Option* o) { return o->count() > 0; }

// The option's count decides, not the text: an option left out gives nullopt, which leaves the
// choice of a fallback to the code that uses the arguments.
std::optional<std::filesystem::path> path_of(const CLI::Option* o, const std::string& value) {
    if (!given(o)) return std::nullopt;
    return std::filesystem::path(value);
}

// For `--ws-port x` the text begins: invalid value 'x' for '--ws-port <PORT>'. The option is
// passed with its dashes and the value name without brackets.
std::string invalid_value(std::string_view option, std::string_view value_name,
                          std::string_view value, std::string_view why) {
    return fmt::format("invalid value '{}' for '{} <{}>': {}", value, option, value_name, why);
}

// Both bounds are inclusive. The number is read in 64 bits and compared before a caller narrows
// it, so 70000 against 0 to 65535 is reported as out of range and does not wrap to 4464.
std::expected<std::uint64_t, std::string> parse_ranged(std::string_view option,
                                                        std::string_view value_name,
                                                        std::string_view text, std::uint64_t lo,
                                                        std::uint64_t hi) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character that is not a digit without reporting an error, so
    // the end pointer is compared too: "80a" would otherwise pass as 80. A minus sign is refused
    // as well, since the target is unsigned.
    if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
        return std::unexpected(
            invalid_value(option, value_name, text, "invalid digit found in string"));
    }
    // A number too large for 64 bits leaves n unchanged at 0, which may lie inside the bounds, so
    // the error code has to be tested beside the comparisons.
    if (ec == std::errc::result_out_of_range || n < lo || n > hi) {
        return std::unexpected(invalid_value(option, value_name, text,
                                             fmt::format("{} is not in {}..={}", text, lo, hi)));
    }
    return n;
}

// Reads one command's serve options into ServeArgs, in declared order.
std::expected<ServeArgs, std::string> read_serve_args(const ServeOptions& s) {
    // The first failure returns at once: with a bad HTTP port and a bad board port, the user is
    // told about the HTTP port alone.
    ServeArgs a;
    // Compares with CLI11's display name, which includes the dashes. An unknown name gives null,
    // which given() would dereference, so `need` has to be called with names that
    // add_serve_options declared.
    auto find = [&](std::string_view name) -> const CLI::Option* {
        for (const auto* o : s.all)
            if (o->get_name() == name) return o;
        return nullptr;
    };
    // A defaulted option without a value cannot happen with the declared
    // defaults; the check stays as a guard.
    auto need = [&](std::string_view long_name, std::string_view field,
                    const std::string& value) -> std::expected<void, std::string> {
        // A value that was given but is empty passes this check and fails in its own parser: an
        // empty HTTP port ends as an invalid digit in parse_ranged.
        if (value.empty() && !given(find(long_name)))
            return std::unexpected(
                fmt::format("the following required argument was not provided: {}", field));
        return {};
    };

    a.office = path_of(s.office_opt, s.office);
    a.create = s.create;
    a.wait = s.wait;
    if (auto r = need("--http-port", "http_port", s.http_port); !r) return std::unexpected(r.error());
    // 0 is inside the range because it asks for any free port. The upper bound is what makes the
    // cast to 16 bits below lossless.
    auto http = parse_ranged("--http-port", "PORT", s.http_port, 0, 65535);
    if (!http) return std::unexpected(http.error());
    a.http_port = static_cast<std::uint16_t>(*http);
    if (auto r = need("--ws-port", "ws_port", s.ws_port); !r) return std::unexpected(r.error());
    auto ws = parse_ranged("--ws-port", "PORT", s.ws_port, 0, 65535);
    if (!ws) return std::unexpected(ws.error());
    a.ws_port = static_cast<std::uint16_t>(*ws);
    a.web_root = path_of(s.web_root_opt, s.web_root);
    a.no_mdns = s.no_mdns;
    a.log_file = path_of(s.log_file_opt, s.log_file);
    a.restart_on_update = s.restart_on_update;
    a.print_ready = s.print_ready;
    a.backup_dir = path_of(s.backup_dir_opt, s.backup_dir);

    if (auto r = need("--backup-every", "backup_every", s.backup_every); !r)
        return std::unexpected(r.error());
    // Arguments can be arbitrary bytes on POSIX. The check comes before parse_interval because
    // that function's error messages quote the text back.
    if (!is_valid_utf8(s.backup_every))
        return std::unexpected("invalid UTF-8 was detected in one or more arguments");
    auto every = parse_interval(s.backup_every);
    if (!every)
        return std::unexpected(invalid_value("--backup-every", "INTERVAL", s.backup_every, every.error()));
    a.backup_every = *every;

    if (auto r = need("--backup-keep", "backup_keep", s.backup_keep); !r)
        return std::unexpected(r.error());
    // The lower bound refuses a schedule that keeps no backup; the upper one is the largest 32-bit
    // value, so the cast below loses nothing.
    auto keep = parse_ranged("--backup-keep", "N", s.backup_keep, 1, 4294967295ULL);
    if (!keep) return std::unexpected(keep.error());
    a.backup_keep = static_cast<std::uint32_t>(*keep);

    if (auto r = need("--backup-format", "backup_format", s.backup_format); !r)
        return std::unexpected(r.error());
    if (!is_valid_utf8(s.backup_format))
        return std::unexpected("invalid UTF-8 was detected in one or more arguments");
    auto format = parse_export_format(s.backup_format);
    if (!format)
        return std::unexpected(
            invalid_value("--backup-format", "FORMAT", s.backup_format, format.error()));
    a.backup_format = *format;
    return a;
}

// Help layout: the top-level usage shows both forms, options or a command.
class Formatter final : public CLI::Formatter {
public:
    // Only the root command has no parent. Subcommands use CLI11's own usage line, built from the
    // name passed in, which is why usage_error hands over the full command path.
    std::string make_usage(const CLI::App* app, std::string name) const override {
        if (app->get_parent() == nullptr) {
            return fmt::format("Usage: {} [OPTIONS]\n       {} <COMMAND>\n", kProgram, kProgram);
        }
        return CLI::Formatter::make_usage(app, std::move(name));
    }
};

// Walks from the command up to the root and puts each name in front: for the rename command the
// path grows from "rename" to "office rename" to "vantry-server office rename".
std::string command_path(const CLI::App* app) {
    std::string path;
    for (auto* a = app; a != nullptr; a = a->get_parent()) {
        path = path.empty() ? a->get_name() : a->get_name() + " " + path;
    }
    return path;
}

// Keeps the parser together with the variables its options write to, so that both live equally
// long. It is created on the heap and passed by unique_ptr, which keeps those addresses fixed when
// cli_command returns.
struct Definition {
    CLI::App app{std::string(kAbout), std::string(kProgram)};
    ServeOptions top, serve;
    CLI::App* serve_cmd = nullptr;
    CLI::App* office_cmd = nullptr;
    CLI::App *office_info = nullptr, *office_rename = nullptr, *office_import = nullptr;
    CLI::App* service_cmd = nullptr;
    CLI::App *service_install = nullptr, *service_uninstall = nullptr, *service_status = nullptr,
             *service_start = nullptr, *service_stop = nullptr, *service_restart = nullptr;

    std::string info_office, rename_office, rename_name, import_from, import_into;
    bool import_replace = false;
    // Kept for the values whose absence carries meaning. Flags need no such pointer, as their
    // false already says that they were not given.
    CLI::Option *info_office_opt = nullptr, *rename_office_opt = nullptr,
                *import_from_opt = nullptr, *import_into_opt = nullptr;
    std::string install_user, install_office;
    bool install_yes = false, install_dry_run = false;
    CLI::Option *install_user_opt = nullptr, *install_office_opt = nullptr;
};

// Builds the definition of the top-level command.
std::unique_ptr<Definition> cli_command() {
    auto d = std::make_unique<Definition>();
    auto& app = d->app;
    auto formatter = std::make_shared<Formatter>();
    formatter->column_width(34);
    app.formatter(formatter);
    app.set_version_flag("-V,--version", fmt::format("{} {}", kProgram, kVersion),
                         "Print version");
    app.set_help_flag("-h,--help", "Print help");
    add_serve_options(app, d->top);
    // No subcommand is valid and means serving with the top-level options. At most one is
    // accepted, which active_command relies on when it takes the first.
    app.require_subcommand(0, 1);

    d->serve_cmd = app.add_subcommand("serve", "Serve one office until stopped. The default");
    add_serve_options(*d->serve_cmd, d->serve);

    d->office_cmd =
        app.add_subcommand("office", "Look at, rename or import an office while nothing serves it");
    // The minimum is 0 although `office` alone does nothing: parse_cli catches that case and
    // answers with the command's help. A minimum of 1 would make CLI11 throw, and the user would
    // get the short usage error instead. The `service` command below follows the same rule.
    d->office_cmd->require_subcommand(0, 1);
    d->office_info = d->office_cmd->add_subcommand(
        "info", "Print an office's id, name, path, case files and size on disk");
    d->info_office_opt = once(d->office_info->add_option("--office", d->info_office)->type_name("DIR"));
    d->office_rename = d->office_cmd->add_subcommand("rename", "Give an office a new name");
    d->rename_office_opt =
        once(d->office_rename->add_option("--office", d->rename_office)->type_name("DIR"));
    // A missing NAME already fails the parse, so parse_cli reads rename_name without asking
    // whether it was given.
    once(d->office_rename->add_option("NAME", d->rename_name)->required()->type_name(""));
    d->office_import = d->office_cmd->add_subcommand(
        "import", "Copy an office in for the service to serve. It never deletes anything");
    d->import_from_opt = once(d->office_import
                                  ->add_option("--from", d->import_from,
                                               "The office to copy. Without it: the office the "
                                               "Vantry app opened last for the account that ran sudo")
                                  ->type_name("DIR"));
    d->import_into_opt = once(d->office_import
                                  ->add_option("--into", d->import_into,
                                               "Where the copy goes. Without it: the Linux "
                                               "service's office, /var/lib/vantry/office")
                                  ->type_name("DIR"));
    once(d->office_import->add_flag("--replace", d->import_replace,
                                    "Rename an office already there to "
                                    "<DIR>.before-import-<time> and import in its place"));

    d->service_cmd =
        app.add_subcommand("service", "Serve an office from boot as a LaunchDaemon. Run with sudo");
    d->service_cmd->require_subcommand(0, 1);
    d->service_install = d->service_cmd->add_subcommand(
        "install", "Install the LaunchDaemon, which serves one office from boot as your own account");
    d->install_user_opt = once(d->service_install
                                   ->add_option("--user", d->install_user,
                                                "The account to serve as. Without it: the account "
                                                "that ran sudo")
                                   ->type_name("NAME"));
    d->install_office_opt =
        once(d->service_install
                 ->add_option("--office", d->install_office,
                              "The office to serve. Without it: the office that account's Vantry "
                              "app opened last, else the app's own data directory")
                 ->type_name("DIR"));
    once(d->service_install->add_flag("--yes", d->install_yes, "Install without asking"));
    once(d->service_install->add_flag("--dry-run", d->install_dry_run,
                                      "Print the plist and change nothing"));
    d->service_uninstall = d->service_cmd->add_subcommand(
        "uninstall", "Stop the service and remove it. The office and the logs stay");
    d->service_status =
        d->service_cmd->add_subcommand("status", "Say whether the service runs and answers");
    d->service_start = d->service_cmd->add_subcommand("start", "Start the service");
    d->service_stop = d->service_cmd->add_subcommand(
        "stop", "Stop the service until it is started again or the Mac starts up");
    d->service_restart =
        d->service_cmd->add_subcommand("restart", "Stop the service and start it again");
    return d;
}

// Shared by CLI11's parse errors and the checks made here, so both have the same layout and exit
// with status 2. The command passed in decides whose usage is shown.
CliExit usage_error(const CLI::App* app, std::string_view message) {
    Formatter formatter;
    std::string usage = formatter.make_usage(app, command_path(app));
    return CliExit{fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message,
                               usage),
                   false, 2};
}

// The deepest command that the parse reached.
const CLI::App* active_command(const CLI::App& app) {
    // Follows the subcommands that were actually parsed: `office rename X` leads from the root
    // through office to rename, while `--create` alone stays at the root. It also works after a
    // failed parse, where it gives the command reached before the error.
    const CLI::App* at = &app;
    for (;;) {
        auto parsed = at->get_subcommands();
        if (parsed.empty()) return at;
        at = parsed.front();
    }
}

}  // namespace

// Splits the trimmed text after its leading digits: "30m" becomes 30 and "m", thus 1800 s, and
// "7d" gives 604800 s. Units cannot be combined, because "1h30m" leaves "h30m" as the unit. A sign
// is not a digit, so "-5m" has no count and is refused.
std::expected<std::chrono::seconds, std::string> parse_interval(std::string_view raw) {
    std::string_view text = trim_unicode_space(raw);
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    std::string_view count_text = text.substr(0, digits);
    std::string_view unit = text.substr(digits);
    // The missing unit is tested first, so a bare "30" is told what to add instead of being called
    // malformed.
    if (unit.empty()) return std::unexpected(fmt::format("{} needs a unit: s, m, h or d.", text));
    if (count_text.empty())
        return std::unexpected(fmt::format("{} is not a whole number and a unit.", text));
    std::uint64_t count = 0;
    // The text holds nothing but digits by now, so what can still fail is a count beyond 64 bits.
    auto [end, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
    if (ec != std::errc{} || end != count_text.data() + count_text.size())
        return std::unexpected(fmt::format("{} is not a whole number and a unit.", text));
    std::uint64_t unit_seconds = 0;
    if (unit == "s") unit_seconds = 1;
    else if (unit == "m") unit_seconds = 60;
    else if (unit == "h") unit_seconds = 3600;
    else if (unit == "d") unit_seconds = 86400;
    else return std::unexpected(fmt::format("{}: the unit is s, m, h or d.", text));
    // A zero interval would make backup_schedule start each cycle right after the one before,
    // since clamp_pause turns it into no pause.
    if (count == 0) return std::unexpected(std::string("A backup interval is longer than zero."));
    // Held at the longest interval a duration can carry rather than wrapping.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
    // Dividing the limit first avoids a product that wraps. For days the largest exact count is
    // 106751991167300; a larger one is held at the limit, and clamp_pause later shortens that to a
    // century.
    std::uint64_t seconds = count > kMax / unit_seconds ? kMax : count * unit_seconds;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

// The match is exact and case-sensitive: "md" is accepted as a short form, while "Markdown" is an
// error.
std::expected<ExportFormat, std::string> parse_export_format(std::string_view text) {
    if (text == "md" || text == "markdown") return ExportFormat::Markdown;
    if (text == "json") return ExportFormat::Json;
    return std::unexpected(fmt::format("unknown export format: {}", text));
}

std::expected<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
    auto d = cli_command();
    auto& app = d->app;
    // The loop stops before the last reversed element, which is the program name in args[0]:
    // {"vantry-server", "serve", "--wait"} becomes {"--wait", "serve"}. An empty list leaves this
    // empty, and the parse then sees no arguments.
    std::vector<std::string> rest;
    // CLI11 takes the arguments last first.
    for (auto it = args.rbegin(); it != args.rend() && std::next(it) != args.rend(); ++it)
        rest.push_back(*it);
    // CLI11 signals help and version by throwing types derived from ParseError, so their handlers
    // must come before the general one. Otherwise a request for help would end as a usage error
    // with status 2.
    try {
        app.parse(rest);
    } catch (const CLI::CallForHelp&) {
        return std::unexpected(CliExit{app.help(), true, 0});
    } catch (const CLI::CallForAllHelp&) {
        return std::unexpected(CliExit{app.help("", CLI::AppFormatMode::All), true, 0});
    } catch (const CLI::CallForVersion& v) {
        return std::unexpected(CliExit{std::string(v.what()) + "\n", true, 0});
    } catch (const CLI::ParseError& e) {
        // The usage shown is that of the command reached: `office rename` without a name shows the
        // usage of rename, not that of the whole program.
        return std::unexpected(usage_error(active_command(app), e.what()));
    }

    const CLI::App* active = active_command(app);
    // Options and a command do not mix.
    if (active != &app) {
        // Looks at the options declared on the root: `--wait serve` is refused, while `serve
        // --wait` fills the other ServeOptions and passes. Without this check, an option placed
        // before the command would be dropped silently.
        for (const auto* o : d->top.all) {
            if (given(o)) {
                return std::unexpected(usage_error(
                    &app, fmt::format("the command '{}' cannot follow the option '{}'; give the "
                                      "options after the command",
                                      app.get_subcommands().front()->get_name(), o->get_name())));
            }
        }
    }
    // office and service need one of their commands: their help, as an error.
    if (active == d->office_cmd || active == d->service_cmd) {
        // The parent here is the root, so its path is the prefix that makes the help name the full
        // command, as in "vantry-server office".
        return std::unexpected(CliExit{active->help(command_path(active->get_parent())), false, 2});
    }

    Cli cli;
    // Read even when a command was given. The check above has then ruled out top-level options, so
    // cli.serve holds plain defaults and the options of `serve` itself go into cli.command.
    auto top = read_serve_args(d->top);
    if (!top) return std::unexpected(usage_error(&app, top.error()));
    cli.serve = *top;

    auto text_ok = [&](const std::string& s) { return is_valid_utf8(s); };
    if (active == d->serve_cmd) {
        auto s = read_serve_args(d->serve);
        if (!s) return std::unexpected(usage_error(active, s.error()));
        cli.command = *s;
    } else if (active == d->office_info) {
        cli.command = OfficeCommand{OfficeInfoArgs{path_of(d->info_office_opt, d->info_office)}};
    } else if (active == d->office_rename) {
        // The new name is text and must be valid UTF-8. The directory beside it is not checked,
        // since a POSIX path may hold other bytes.
        if (!text_ok(d->rename_name))
            return std::unexpected(
                usage_error(active, "invalid UTF-8 was detected in one or more arguments"));
        cli.command = OfficeCommand{
            OfficeRenameArgs{path_of(d->rename_office_opt, d->rename_office), d->rename_name}};
    } else if (active == d->office_import) {
        cli.command = OfficeCommand{OfficeImportArgs{path_of(d->import_from_opt, d->import_from),
                                                     path_of(d->import_into_opt, d->import_into),
                                                     d->import_replace}};
    } else if (active == d->service_install) {
        // The account name is checked and copied only when it was given; otherwise install.user
        // keeps its initial value.
        if (given(d->install_user_opt) && !text_ok(d->install_user))
            return std::unexpected(
                usage_error(active, "invalid UTF-8 was detected in one or more arguments"));
        ServiceInstallArgs install;
        if (given(d->install_user_opt)) install.user = d->install_user;
        install.office = path_of(d->install_office_opt, d->install_office);
        install.yes = d->install_yes;
        install.dry_run = d->install_dry_run;
        cli.command = ServiceCommand{install};
    } else if (active == d->service_uninstall) {
        cli.command = ServiceCommand{ServiceUninstall{}};
    } else if (active == d->service_status) {
        cli.command = ServiceCommand{ServiceStatus{}};
    } else if (active == d->service_start) {
        cli.command = ServiceCommand{ServiceStart{}};
    } else if (active == d->service_stop) {
        cli.command = ServiceCommand{ServiceStop{}};
    } else if (active == d->service_restart) {
        cli.command = ServiceCommand{ServiceRestart{}};
    }
    // When no command was parsed, none of the branches matched: cli.command keeps its initial
    // value and cli.serve carries the options.
    return cli;
}

}  // namespace vantry_server
