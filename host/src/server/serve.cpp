/*
 * Runs the serve command from logger set-up to the release of the office. run_serve installs the
 * logger, builds the runtime, starts serve_main on it as a coroutine and blocks on a promise until
 * that coroutine delivers its outcome. serve_main settles the web root, office, name and backup
 * plan first and opens the office last, so a bad setting ends the start before the office lock is
 * taken. It then hands everything to serve_office. Whatever must survive the runtime travels back
 * through ServeKeep, which run_serve empties after the shutdown.
 */
#include "server/serve.hpp"

#include "server/log_setup.hpp"
#include "server/serve_host.hpp"
#include "server/signals.hpp"
#include "server/text.hpp"

#include "log/log.hpp"
#include "office/vantry_data_dir.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace vantry_server {

namespace fs = std::filesystem;
namespace office = vantry_host::office;
using vantry_host::Task;

namespace {

constexpr std::string_view kTarget = "vantry_host::server::serve";

// stat follows links, so a link to a directory counts. Any failure, a missing entry or a denied
// path alike, reads as no directory.
bool is_directory_following_links(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// A variable that is unset, not UTF-8 or not a number leaves the defaults of 2, 30 and 60 seconds.
// A value of 50 sets all three intervals to 50 ms.
ServeTimings read_serve_timings() {
    ServeTimings t;
    const char* v = std::getenv(kTestTickVariable);
    if (v == nullptr) return t;
    std::string_view text(v);
    if (!is_valid_utf8(text)) return t;
    auto ms = parse_u64_plus(text);
    if (!ms) return t;
    // Held where a nanosecond count would overflow; no test asks for that long.
    constexpr std::uint64_t kMaxMillis = 9'000'000'000'000ULL;
    // The cap of 9e12 ms is 9e18 ns, just under the signed 64-bit limit of about 9.22e18.
    auto d = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*ms, kMaxMillis)));
    t.lock_retry = t.extend_every = t.exe_check = d;
    return t;
}

// Needs /proc. Without it the result is empty, and serve_main then has no identity to watch and
// find_web_root no neighbouring directories to try.
std::optional<fs::path> running_program_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

// Device and inode reveal a file swapped in by rename even when its size and time match the old
// one; time and size reveal a write in place.
std::optional<ProgramIdentity> read_program_identity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return ProgramIdentity{path,
                           static_cast<std::int64_t>(st.st_dev),
                           static_cast<std::uint64_t>(st.st_ino),
                           static_cast<std::int64_t>(st.st_mtim.tv_sec),
                           static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                           static_cast<std::uint64_t>(st.st_size)};
}

// Sleeps before each look, so a change is noticed up to one interval late. Each look is compared
// with the identity from the start, not with the previous look: a file deleted and later put back
// as a new one still counts. While the file stays the same this never completes, so the caller has
// to race it against something else.
Task<void> watch_program_file(ProgramIdentity identity, std::chrono::nanoseconds every) {
    for (;;) {
        co_await vantry_host::sleep_for(every);
        auto now = read_program_identity(identity.path);
        // A file that cannot be read (deleted, say) is not a change.
        if (now && *now != identity) co_return;
    }
}

// A web root given by the caller is final: if it is no directory the call fails and does not fall
// back to the places near the program. Those are tried in order and the first directory wins, so
// /opt/v/bin/prog looks in /opt/v/share/vantry-server/web first.
std::expected<fs::path, CommandError> find_web_root(const std::optional<fs::path>& web_root,
                                                    const std::optional<fs::path>& program) {
    if (web_root) {
        if (is_directory_following_links(*web_root)) return *web_root;
        return std::unexpected(CommandError{
            fmt::format("--web-root {} is not a directory.", web_root->string()), kExitBadData});
    }
    const CommandError none{"No web root found. Pass --web-root.", kExitBadData};
    if (!program || !program->has_parent_path()) return std::unexpected(none);
    const fs::path dir = program->parent_path();
    for (const fs::path& candidate : {dir / "../share/vantry-server/web", dir / "../Resources/vantry-web",
                                      dir / "../lib" / "Vantry" / "vantry-web"}) {
        if (!is_directory_following_links(candidate)) continue;
        std::error_code ec;
        fs::path canonical = fs::canonical(candidate, ec);
        // Resolving only tidies away the ".." and links; if it fails, the candidate already found
        // to be a directory is used as it stands.
        return ec ? candidate : canonical;
    }
    return std::unexpected(none);
}

std::string waiting_text(const std::optional<office::LockHolder>& holder) {
    if (!holder) return "Waiting for this office: another Vantry has it open.";
    std::string_view who =
        holder->kind == office::HolderKind::Server ? "served by Vantry Server" : "open in Vantry";
    return fmt::format("Waiting for this office: {} (process {} on {}).", who, holder->pid, holder->host);
}

// Tries to open before it waits, so a free office costs no delay. Only a held lock with `wait` set
// leads to another round; any other error ends the call at once. `notifier` is a reference and
// must outlive the coroutine, which serve_main ensures by awaiting it directly.
Task<OpenOutcome> open_when_free(fs::path dir, std::optional<std::string> new_name, bool wait,
                                 vantry_host::CancellationToken shutdown,
                                 const std::optional<ServiceNotifier>& notifier,
                                 std::chrono::nanoseconds lock_retry, std::chrono::nanoseconds extend_every) {
    using namespace boost::asio::experimental::awaitable_operators;
    bool announced = false;
    std::optional<std::chrono::steady_clock::time_point> last_extension;
    for (;;) {
        // A view into new_name, which the coroutine frame keeps alive across all rounds.
        std::optional<std::string_view> name;
        if (new_name) name = *new_name;
        auto opened = office::open_office_dir(dir, name);
        if (opened) {
            if (announced) vantry_host::log::info(kTarget, "The office is free. Opening it.");
            co_return OpenOutcome{std::move(*opened)};
        }
        const auto& error = opened.error();
        if (!error.is_held() || !wait) {
            auto report = office::describe_open_error(error, dir);
            co_return OpenOutcome{CommandError{report.message, report.status}};
        }
        // Said once, however many rounds follow. The flag also decides whether the later line
        // about the office being free makes sense.
        if (!announced) {
            std::string text = waiting_text(error.lock.holder);
            vantry_host::log::info(kTarget, "{}", text);
            sd_notify_send(notifier, "STATUS=" + single_line_status(text));
            announced = true;
        }
        const auto now = std::chrono::steady_clock::now();
        // The first round always asks for more start-up time, then one request goes out per
        // interval. Each asks for twice the interval, 60,000,000 µs for 30 s, so the next one
        // arrives well before the time runs out even though it is only checked every lock_retry.
        // Doubling after the conversion to microseconds also keeps the largest test tick in range,
        // where doubled nanoseconds would overflow.
        if (!last_extension || now - *last_extension >= extend_every) {
            auto usec = std::chrono::duration_cast<std::chrono::microseconds>(extend_every).count() * 2;
            sd_notify_send(notifier, fmt::format("EXTEND_TIMEOUT_USEC={}", static_cast<std::uint64_t>(usec)));
            last_extension = now;
        }
        // The first of the two to finish cancels the other, and index 0 means the shutdown won. A
        // stop therefore need not sit out the rest of the retry interval.
        auto woke = co_await (shutdown.cancelled() || vantry_host::sleep_for(lock_retry));
        if (woke.index() == 0) {
            vantry_host::log::info(kTarget, "Stopped before the office opened.");
            co_return OpenOutcome{StoppedBeforeOpen{}};
        }
    }
}

// `keep` belongs to run_serve and has to outlive this coroutine, since a stop that runs out of
// time leaves the office in it.
Task<ServeOutcome> serve_main(ServeArgs args, ServeTimings timings, ServeRuntime runtime, ServeKeep& keep) {
    // 1. Shutdown token and the stop signals.
    vantry_host::CancellationToken shutdown;
    auto signals = StopSignals::watch();
    if (!signals)
        co_return std::unexpected(
            CommandError{fmt::format("Cannot watch signals: {}", signals.error().message()), kExitFailure});
    // Runs beside this coroutine from here on, so a stop signal can end the wait for the lock in
    // open_when_free as well as the serving.
    vantry_host::spawn_task(co_await boost::asio::this_coro::executor, signal_watch_task(*signals, shutdown));

    // 2. Root warning.
    if (::geteuid() == 0)
        vantry_host::log::warn(kTarget,
                               "Running as root: every file this server writes belongs to root. The packaged "
                               "services run it as an account of its own.");

    // 3. The service manager, when one started us.
    const auto notifier = ServiceNotifier::from_env();

    // 4. The program file as it is now, for the restart watch.
    const auto program = running_program_path();
    // Taken before the office is opened: a program update that lands during a long wait for the
    // lock still differs from it. Empty when the path or file cannot be read, and then no restart
    // watch runs.
    std::optional<ProgramIdentity> identity;
    if (program) identity = read_program_identity(*program);

    // 5. Web root.
    auto web_root = find_web_root(args.web_root, program);
    if (!web_root) co_return std::unexpected(web_root.error());

    // 6. Office choice.
    auto choice = choose_office(office::read_desktop_register(args.office));
    if (!choice) co_return std::unexpected(choice.error());

    // 7. Classification.
    std::optional<std::string> new_name;
    auto kind = classify_office_dir(choice->dir);
    if (!kind)
        co_return std::unexpected(CommandError{
            fmt::format("Cannot read {}: {}.", choice->dir.string(), kind.error().message()), kExitBadData});
    // new_name stays empty for an existing office. Only an empty directory needs --create; one
    // with nothing but folders becomes an office without it.
    switch (*kind) {
        case OfficeDirKind::Office: break;
        case OfficeDirKind::FoldersOnly: new_name = "Office"; break;
        case OfficeDirKind::Empty:
            if (!args.create)
                co_return std::unexpected(CommandError{
                    fmt::format("{} is not an office. Pass --create to make one there.", choice->dir.string()),
                    kExitBadData});
            new_name = "Office";
            break;
        case OfficeDirKind::HoldsFiles:
            co_return std::unexpected(CommandError{
                fmt::format("{} holds files and no office. Name an office, or an empty directory with --create.",
                            choice->dir.string()),
                kExitBadData});
    }

    // 8. Backup plan.
    auto plan = plan_backups(args, choice->dir);
    if (!plan) co_return std::unexpected(plan.error());

    // 9. Opening line.
    vantry_host::log::info(kTarget, "Vantry Server {} opening {} ({})", kVersion, choice->dir.string(),
                           office_source_text(choice->source));

    // 10. Open, waiting for another holder with --wait.
    auto opened = co_await open_when_free(choice->dir, new_name, args.wait, shutdown, notifier,
                                          timings.lock_retry, timings.extend_every);
    // A stop during the wait is a normal end, not an error, and asks for no restart.
    if (std::holds_alternative<StoppedBeforeOpen>(opened)) co_return ServeFinished{false};
    if (auto* error = std::get_if<CommandError>(&opened)) co_return std::unexpected(*error);

    // args, the web root and the plan are moved from here and must not be read below. Awaiting
    // serve_office keeps this frame, and with it `notifier`, alive while the office is served.
    ServeSetup setup{std::move(args), timings, std::move(*web_root), std::move(*plan), identity, shutdown, runtime};
    co_return co_await serve_office(std::move(std::get<office::OfficeHandle>(opened)), std::move(setup),
                                    notifier, keep);
}

namespace {

// Every record is dropped until serve installs its own logger.
class DropLogger final : public vantry_host::log::Logger {
public:
    bool enabled(vantry_host::log::Level, std::string_view) const override { return false; }
    void log(const vantry_host::log::Record&) override {}
};

}  // namespace

void install_drop_logger() { vantry_host::log::set_logger(std::make_shared<DropLogger>()); }

ServeOutcome run_serve(const ServeArgs& args) {
    // 1-2. Filter and style.
    std::vector<std::string> warnings;
    // The warnings go straight to standard error because the logger in place until now drops every
    // record.
    LogFilter filter = LogFilter::parse(log_filter_text(), &warnings);
    for (const auto& w : warnings) std::fprintf(stderr, "Warning: %s\n", w.c_str());
    (void)read_log_style();  // no line carries styling, whatever it says

    // 3-4. Sink, line form, logger.
    if (args.log_file) {
        auto file = RotatingLogFile::open(*args.log_file);
        if (!file)
            return std::unexpected(CommandError{
                fmt::format("Cannot write the log file {}: {}.", args.log_file->string(), file.error().message()),
                kExitBadData});
        vantry_host::log::set_logger(std::make_shared<ServerLogger>(std::move(filter), std::move(*file)));
    } else {
        LineForm form = stderr_is_journal() ? LineForm::Journal : LineForm::Timestamped;
        vantry_host::log::set_logger(std::make_shared<ServerLogger>(std::move(filter), form));
    }

    // 5. Runtime.
    std::unique_ptr<vantry_host::Runtime> runtime;
    try {
        // All workers share one io_context and every post wakes an idle one:
        // past a few workers the wake-ups cost more than the threads bring.
        const unsigned cores = std::thread::hardware_concurrency();
        // Half the cores, held between 2 and 4: 6 cores give 3 workers, 16 give 4. An unknown
        // count is reported as 0 and gives 2.
        const unsigned workers = std::clamp(cores / 2, 2u, 4u);
        runtime = std::make_unique<vantry_host::Runtime>(workers);
    } catch (const std::exception& e) {
        return std::unexpected(CommandError{fmt::format("Cannot start the runtime: {}", e.what()), kExitFailure});
    }

    // 6. Timings.
    const ServeTimings timings = read_serve_timings();

    // 7. serve_main to its end; this thread waits for it.
    ServeKeep keep;
    std::promise<ServeOutcome> done;
    auto result = done.get_future();
    // The lambda captures nothing on purpose: its closure is gone after this statement, while
    // parameters live on in the coroutine frame. `keep` and `done` go by reference and are locals
    // that last past the shutdown.
    vantry_host::spawn_task(runtime->executor(),
                            [](ServeArgs a, ServeTimings t, ServeRuntime r, ServeKeep& k,
                               std::promise<ServeOutcome>& p) -> Task<void> {
                                try {
                                    p.set_value(co_await serve_main(std::move(a), t, std::move(r), k));
                                } catch (const std::exception& e) {
                                    // An exception has to become an outcome too, or the get()
                                    // below would wait without end.
                                    p.set_value(std::unexpected(CommandError{
                                        fmt::format("The serve failed: {}", e.what()), kExitFailure}));
                                }
                            }(args, timings, ServeRuntime{runtime->executor(), runtime->blocking_executor()},
                              keep, done));
    ServeOutcome outcome = result.get();

    // 8. Shut the runtime down; only then let go of an office whose stop
    // ran out of time, so nothing still running writes into it.
    runtime->shutdown();
    runtime.reset();
    // All three are empty unless the stop ran out of time. The queued writes go first, as they
    // need the office still locked; letting go of it comes last, so no other process can open it
    // before they are stored.
    if (keep.finish_writes) keep.finish_writes();
    keep.host_state.reset();
    keep.office.reset();
    return outcome;
}

}  // namespace vantry_server
