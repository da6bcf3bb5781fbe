/*
 * Exports an office into one directory: a subdirectory with a text file and media for each case
 * file, then the index. `export_office_from` lists the case files, fixes every stem, and awaits a
 * directory and a snapshot for each before queueing the heavy work on the pool. A short queue of
 * `Pending` entries bounds that work and gives the outcomes back in list order. A failure of one
 * case file or of the index is logged and reflected in the `BackupReport`, while an office switch
 * travels up through `StepError` and ends the export.
 */
#include "export/export.hpp"

#include "export/board_reader.hpp"
#include "export/json.hpp"
#include "export/media.hpp"
#include "export/stem.hpp"
#include "export/text.hpp"
#include "office/folder.hpp"
#include "log/log.hpp"
#include "export/markdown.hpp"

#include <deque>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantry_host::backup {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "vantry_host::backup";

std::string label_of(const office::Folder& f) { return fmt::format("{} ({})", f.name, f.id); }

// A directory that already exists is no error, so an export can write into the tree of an earlier
// one.
std::expected<void, std::string> make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

// A step that failed or, for `switched`, the office that changed under the export.
struct StepError {
    std::string text;
    bool switched = false;
};

// The error type keeps both kinds of failure apart up to the main loop, which skips one case file
// for the first and stops for the second.
template <typename T>
using Step = std::expected<T, StepError>;

StepError fail(std::string text) { return StepError{std::move(text), false}; }

struct Written {
    fs::path path;
    bool complete = true;
};

// Runs blocking file work on the pool; a job that threw gives its text.
// Jobs are named before they are awaited: GCC 12 destroys a temporary closure
// inside a co_await expression twice.
template <typename F>
Task<Step<std::invoke_result_t<F>>> on_pool(const Executor& pool, F fn) {
    // Two layers of failure can come back when `fn` itself returns an expected: the outer error
    // means the job threw, the inner one that it ran and failed. Callers therefore test `!made`
    // and then `!*made`.
    auto r = co_await run_blocking(pool, std::move(fn));
    if (!r) co_return std::unexpected(fail(std::move(r.error())));
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        co_return Step<void>{};
    } else {
        co_return std::move(*r);
    }
}

struct Context {
    fs::path root;
    ExportOffice office;
    office::OfficeManifest manifest;
    ExportFormat format;
    // Refers to the `sources` parameter in the coroutine frame of `export_office_from`, so a
    // Context must not outlive that call.
    ExportSources& sources;
};

// A card gets a name only if every link holds: a media type, a reference that parses, a string id
// and a stored file. Any other card is passed over without an error.
void collect_media_names(const fs::path& office_dir, BoardRecord& record) {
    for (const Json& o : record.objects) {
        if (!o.is_object()) continue;
        const auto type = o.find("type");
        if (type == o.end() || !type->is_string()) continue;
        const std::string& t = type->get_ref<const std::string&>();
        if (t != "image" && t != "video" && t != "pinMap") continue;
        std::string_view reference;
        // A string `filePath` wins over `content` even when it is empty; `content` is read only if
        // `filePath` is absent or not a string.
        if (const auto fp = o.find("filePath"); fp != o.end() && fp->is_string()) {
            reference = fp->get_ref<const std::string&>();
        } else if (const auto c = o.find("content"); c != o.end() && c->is_string()) {
            reference = c->get_ref<const std::string&>();
        }
        const auto ref = parse_media_ref(reference);
        // The export copies only this board's media directory, so a reference into another folder
        // would name a file that `media` lacks.
        if (!ref || ref->folder_id != record.board_id) continue;
        const auto id = o.find("id");
        if (id == o.end() || !id->is_string()) continue;
        const fs::path kind_dir =
            office::board_media_path(office_dir, ref->folder_id) / std::string(office::media_kind_name(ref->kind));
        if (auto name = stored_media_name(kind_dir, ref->media_id)) record.media_names[id->get<std::string>()] = *name;
    }
}

std::map<std::string, std::string> collect_photo_names(const Context& cx, const std::vector<Json>& cards) {
    std::map<std::string, std::string> names;
    const fs::path kind_dir = office::index_media_path(cx.office.dir, office::MediaKind::Images);
    for (const Json& card : cards) {
        const auto photo = card.find("photoPath");
        // Only the file name of the stored path counts, and it must pass as a plain id before it
        // is looked up among the index images. A missing or non-string path goes in as empty text.
        const std::string id = path_file_name(photo != card.end() && photo->is_string() ? photo->get<std::string>() : "");
        if (!is_plain_id(id)) continue;
        // `card` is const, so `card["id"]` requires the key to exist; `index_card_object` puts it
        // in every card.
        if (auto name = stored_media_name(kind_dir, id)) names[card["id"].get<std::string>()] = *name;
    }
    return names;
}

// What the pool needs to finish one case file once its snapshot is taken: the
// reading, the file and the media copy. Everything is held by value, so a job
// owes nothing to the task that launched it.
struct CaseJob {
    fs::path office_dir;
    fs::path dir;
    ExportFormat format;
    office::OfficeManifest manifest;
    std::string office_id;
    office::Folder folder;
    RoomSnapshot snapshot;
    std::uint64_t now = 0;
};

// Runs on a pool thread with all its input in `job`: reads the snapshot, renders, writes, then
// copies the media. Each large buffer is released once the next stage no longer needs it, since
// several of these jobs can run at once.
Step<Written> finish_case_file(CaseJob& job) {
    auto record = read_board_snapshot_at(job.manifest, job.folder, job.snapshot.update, job.now);
    if (!record) return std::unexpected(fail(record.error()));
    std::vector<std::uint8_t>().swap(job.snapshot.update);  // the record holds what counts now
    // The reader copies the office's texts from the manifest; the id is the served one.
    record->office_id = job.office_id;
    collect_media_names(job.office_dir, *record);

    const bool markdown = job.format == ExportFormat::Markdown;
    const fs::path file = job.dir / (path_text(job.dir.filename()) + (markdown ? ".md" : ".json"));
    std::string bytes;
    if (markdown) {
        bytes = render_board_markdown(*record);
    } else {
        auto rendered = render_case_file_json(std::move(*record));
        if (!rendered) return std::unexpected(fail("Failed to render JSON: " + rendered.error()));
        bytes = std::move(*rendered);
    }
    *record = BoardRecord{};
    if (auto wrote = write_export_file(file, bytes); !wrote) {
        return std::unexpected(
            fail(fmt::format("Failed to write {}: {}", markdown ? "Markdown" : "JSON", wrote.error().message)));
    }
    std::string().swap(bytes);
    const fs::path media_src = office::board_media_path(job.office_dir, job.folder.id);
    // A failed copy fails the whole step, so the case file is listed as skipped although its text
    // file is already on disk.
    if (auto copied = copy_media_tree(media_src, job.dir / "media"); !copied) {
        return std::unexpected(fail(copied.error()));
    }
    return Written{file, job.snapshot.whole};
}

// The case file's directory and its snapshot, taken in list order by the
// export's task; the rest is a CaseJob.
Task<Step<CaseJob>> start_case_file(Context& cx, const office::Folder& folder, const std::string& stem) {
    // The id names directories of the office; one that could climb out of them
    // is refused before anything is made.
    if (!is_plain_id(folder.id)) co_return std::unexpected(fail("Failed to snapshot folder state: not a folder id"));
    // `folder` and `stem` are references that stay valid across the awaits below, because the
    // caller awaits this task at once and leaves both lists unchanged.
    const fs::path dir = cx.root / stem;
    auto make_job = [dir] { return make_dirs(dir); };
    auto made = co_await on_pool(cx.sources.blocking, std::move(make_job));
    if (!made) co_return std::unexpected(made.error());
    if (!*made) co_return std::unexpected(fail("Failed to create target dir: " + made->error()));

    std::string folder_id = folder.id;
    auto snap = co_await cx.sources.board(std::move(folder_id));
    if (!snap) {
        // Only a switched office keeps its flag and its text without a prefix, as that text
        // becomes the error of the whole export.
        if (snap.error().office_switched) co_return std::unexpected(StepError{snap.error().text, true});
        co_return std::unexpected(fail("Failed to snapshot folder state: " + snap.error().text));
    }
    // Members are set by position, in the order `CaseJob` declares them. The clock is read here,
    // so the time given to the reader marks the snapshot and not the end of a wait for a pool
    // thread.
    co_return CaseJob{cx.office.dir, dir,       cx.format, cx.manifest, cx.office.id, folder,
                      std::move(*snap), cx.sources.clock()};
}

// Case files whose reading, file and media copy may run on the pool at once.
// Outcomes are still taken in list order; the bound keeps the memory to a few
// boards and leaves the pool's other threads to the rooms.
constexpr std::size_t kCaseFilesAtOnce = 3;

// One case file on its way: failed before its job, or its job on the pool.
struct Pending {
    std::size_t index;
    // Exactly one of `ready` and `job` is set; `settle` dereferences `job` whenever `ready` is
    // empty.
    std::optional<Step<Written>> ready;
    std::optional<Task<std::expected<Step<Written>, std::string>>> job;
};

Task<Step<Written>> settle(Pending p) {
    if (p.ready) co_return std::move(*p.ready);
    auto done = co_await std::move(*p.job);
    if (!done) co_return std::unexpected(fail(std::move(done.error())));
    co_return std::move(*done);
}

Task<Step<Written>> export_index(Context& cx) {
    auto snap = co_await cx.sources.index();
    if (!snap) {
        if (snap.error().office_switched) co_return std::unexpected(StepError{snap.error().text, true});
        co_return std::unexpected(fail("Failed to snapshot the index: " + snap.error().text));
    }
    crdt::Doc doc;
    // An empty update leaves `doc` without a `cards` map, so the index is still written, with no
    // cards in it.
    if (!snap->update.empty()) {
        if (auto applied = doc.apply_update(snap->update); !applied) {
            co_return std::unexpected(fail("Failed to decode index snapshot: " + applied.error().message));
        }
    }
    const std::vector<Json> cards = index_card_objects(doc);
    office::OfficeManifest shown = cx.manifest;
    shown.id = cx.office.id;

    fs::path file;
    std::string bytes;
    std::string_view what;
    if (cx.format == ExportFormat::Markdown) {
        file = cx.root / "index.md";
        what = "Markdown";
        // Photo names need a look at the disk, so the lookup goes to the pool; JSON output keeps
        // the stored `photoPath` and skips it. The captured references stay valid because this
        // coroutine's frame waits, suspended, until the job ends.
        auto photo_job = [&cx, &cards] { return collect_photo_names(cx, cards); };
        auto photos = co_await on_pool(cx.sources.blocking, std::move(photo_job));
        if (!photos) co_return std::unexpected(photos.error());
        bytes = render_index_markdown(shown, cards, *photos, cx.sources.clock());
    } else {
        file = cx.root / "index.json";
        what = "JSON";
        auto rendered = render_pretty_json(build_index_json(shown, cards, cx.sources.clock()));
        if (!rendered) co_return std::unexpected(fail("Failed to render JSON: " + rendered.error()));
        bytes = std::move(*rendered);
    }
    auto write_job = [&file, &bytes] { return write_export_file(file, bytes); };
    auto wrote = co_await on_pool(cx.sources.blocking, std::move(write_job));
    if (!wrote) co_return std::unexpected(wrote.error());
    if (!*wrote) co_return std::unexpected(fail(fmt::format("Failed to write {}: {}", what, wrote->error().message)));

    const fs::path media_src = cx.office.dir / "index" / "media";
    auto copy_job = [media_src, dest = cx.root / "index-media"] { return copy_media_tree(media_src, dest); };
    auto copied = co_await on_pool(cx.sources.blocking, std::move(copy_job));
    if (!copied) co_return std::unexpected(copied.error());
    // The index file is already written at this point, yet a failed copy leaves `index_path` unset
    // and the backup counts as incomplete.
    if (!*copied) co_return std::unexpected(fail(copied->error()));
    co_return Written{file, snap->whole};
}

}  // namespace

std::expected<ExportFormat, std::string> parse_export_format(std::string_view text) {
    if (text == "md" || text == "markdown") return ExportFormat::Markdown;
    if (text == "json") return ExportFormat::Json;
    return std::unexpected(fmt::format("unknown export format: {}", text));
}

bool is_complete(const BackupReport& r) {
    return r.skipped.empty() && r.partial.empty() && r.index_path.has_value() && !r.index_partial;
}

std::string describe_backup(const BackupReport& r) {
    if (is_complete(r)) {
        return fmt::format("Backed up {} case files and the index to {}", r.exported.size(), r.target_dir);
    }
    // An outcome lands in `skipped` or in `partial`, not in both, so a case file is named once.
    // With `A (1)` skipped and the index partial, the list reads `A (1), the index`.
    std::vector<std::string> missing = r.skipped;
    missing.insert(missing.end(), r.partial.begin(), r.partial.end());
    if (!r.index_path || r.index_partial) missing.emplace_back("the index");
    return fmt::format("The backup in {} is incomplete. It does not hold all of: {}", r.target_dir,
                       fmt::join(missing, ", "));
}

std::string backup_report_json(const BackupReport& r) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["targetDir"] = r.target_dir;
    j["exported"] = nlohmann::ordered_json::array();
    for (const ExportedFolder& f : r.exported) {
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        e["primaryPath"] = f.primary_path;
        e["folderId"] = f.folder_id;
        e["folderName"] = f.folder_name;
        j["exported"].push_back(std::move(e));
    }
    j["skipped"] = r.skipped;
    j["partial"] = r.partial;
    j["indexPath"] = r.index_path ? nlohmann::ordered_json(*r.index_path) : nlohmann::ordered_json(nullptr);
    j["indexPartial"] = r.index_partial;
    // The -1 keeps everything on one line. The `replace` handler writes U+FFFD for bytes that are
    // not UTF-8, where the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Task<std::expected<BackupReport, std::string>> export_office_from(fs::path target_dir, ExportOffice office,
                                                                  ExportFormat format, ExportSources sources) {
    // 1. The case-file list, through a store of the export's own.
    const office::FolderStore store = office::FolderStore::for_office(office.dir);
    auto folders = co_await office::load_folders_locked(sources.blocking, store);
    if (!folders) co_return std::unexpected(fmt::format("Cannot read the list of case files: {}", folders.error().message));

    // 2. The export root.
    const office::OfficeManifest manifest = office::snapshot_office_manifest(office.manifest);
    const fs::path root = target_dir / safe_file_stem(manifest.name, is_plain_id(office.id) ? office.id : "office");
    auto make_root = [root] { return make_dirs(root); };
    auto made = co_await run_blocking_expected(sources.blocking, std::move(make_root));
    if (!made) co_return std::unexpected(fmt::format("Cannot create {}: {}", path_text(root), made.error()));

    // 3.-4. The report and every stem, before any case file is written.
    BackupReport report;
    report.target_dir = path_text(root);
    std::vector<StemInput> inputs;
    inputs.reserve(folders->size());
    for (const office::Folder& f : *folders) {
        // An unusable id still gets an entry, so that `stems[i]` stays in step with
        // `(*folders)[i]`; `start_case_file` refuses that folder later. The id views point into
        // `*folders`, which must not change while `inputs` is in use.
        inputs.push_back({f.name, is_plain_id(f.id) ? std::string_view(f.id) : std::string_view("invalid")});
    }
    const std::vector<std::string> stems = assign_case_file_stems(inputs);

    Context cx{root, office, manifest, format, sources};

    // 5. Case files in list order: each one's directory and snapshot in turn,
    // then its reading, file and media on the pool while the next ones start.
    std::deque<Pending> pending;
    // Must be called in list order, since it appends to the report. A partial case file goes into
    // both `partial` and `exported`, a failed one only into `skipped`.
    auto record = [&](std::size_t i, Step<Written>& outcome) {
        const office::Folder& folder = (*folders)[i];
        if (!outcome) {
            log::warn(kTarget, "Cannot back up {}: {}", label_of(folder), outcome.error().text);
            report.skipped.push_back(label_of(folder));
            return;
        }
        if (!outcome->complete) {
            log::warn(kTarget, "The host cannot read every change stored for {}. The backup holds the rest.",
                      label_of(folder));
            report.partial.push_back(label_of(folder));
        }
        report.exported.push_back({path_text(outcome->path), folder.id, folder.name});
    };
    std::optional<std::string> switched;
    for (std::size_t i = 0; i < folders->size() && !switched; ++i) {
        // Room is made before the next snapshot is taken, which is what bounds the boards held in
        // memory. With five case files, the turn of index 3 first waits for index 0 and then
        // starts while 1 and 2 may still be running.
        while (pending.size() >= kCaseFilesAtOnce) {
            const std::size_t index = pending.front().index;
            Pending oldest = std::move(pending.front());
            pending.pop_front();
            auto outcome = co_await settle(std::move(oldest));
            record(index, outcome);
        }
        auto started = co_await start_case_file(cx, (*folders)[i], stems[i]);
        if (!started) {
            if (started.error().switched) {
                switched = started.error().text;
                break;
            }
            // An early failure queues behind the older jobs instead of being recorded at once, so
            // that log and report keep the list order.
            pending.push_back({i, Step<Written>(std::unexpected(std::move(started.error()))), std::nullopt});
            continue;
        }
        auto job = [j = std::move(*started)]() mutable { return finish_case_file(j); };
        pending.push_back({i, std::nullopt, run_blocking(cx.sources.blocking, std::move(job))});
    }
    // Jobs already launched are awaited even after a switch, so that none is still writing when
    // the export returns; their outcomes are then dropped. Files they have written stay on disk.
    while (!pending.empty()) {
        const std::size_t index = pending.front().index;
        Pending oldest = std::move(pending.front());
        pending.pop_front();
        auto outcome = co_await settle(std::move(oldest));
        if (!switched) record(index, outcome);
    }
    if (switched) co_return std::unexpected(std::move(*switched));

    // 6. The index.
    auto index = co_await export_index(cx);
    if (!index) {
        if (index.error().switched) co_return std::unexpected(index.error().text);
        log::warn(kTarget, "Cannot back up the index: {}", index.error().text);
    } else {
        if (!index->complete) {
            log::warn(kTarget, "The host cannot read every change stored for {}. The backup holds the rest.",
                      "the index");
            report.index_partial = true;
        }
        report.index_path = path_text(index->path);
    }
    co_return report;
}

}  // namespace vantry_host::backup
