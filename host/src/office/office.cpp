// The office manifest (office.json) and opening an office.
#include "office/office.hpp"

#include <array>
#include <mutex>

#include "json/reader.hpp"
#include "log/log.hpp"

namespace vantry_host::office {
namespace fs = std::filesystem;

namespace {

// Turns office.json into an OfficeManifest and back, and opens an office directory as an
// OfficeHandle that holds its lock. The small helpers at the top split a requested name into code
// points so that it can be trimmed and cut without breaking a character. Opening runs read, parse
// and id check, with lock taking placed before or after depending on the mode, and failures travel
// upward as OpenError values. Those become plain text in to_string or a line with an exit status
// in describe_open_error. After opening, the manifest is shared behind a mutex and read through
// snapshots.
constexpr std::string_view kLogTarget = "vantry_host::office";

// Null and a string both count as success; null clears `out` and yields an empty string, so
// callers must look at `out`, not at the returned text, to tell the two apart.
json::JsonResult<std::string> read_optional_string(json::JsonReader& r, std::optional<std::string>& out) {
    auto t = r.peek();
    if (!t) return std::unexpected(t.error());
    if (*t == json::Type::Null) {
        out.reset();
        if (auto n = r.read_null(); !n) return std::unexpected(n.error());
        return std::string();
    }
    auto v = r.read_string();
    if (!v) return std::unexpected(v.error());
    // Copied, not moved, because the same string is moved into the result just below.
    out = *v;
    return std::move(*v);
}

// Decodes one UTF-8 code point (the text is valid UTF-8).
char32_t decode(std::string_view s, std::size_t& i) {
    // The cast keeps bytes of 0x80 and above from turning negative where char is signed, which
    // would break the range tests below.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        i += 1;
        return c;
    }
    if (c < 0xE0) {
        char32_t cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
        i += 2;
        return cp;
    }
    // The lead byte gives the top four bits and two continuation bytes give six each: E2 82 AC
    // becomes 0x2000 | 0x80 | 0x2C = U+20AC. No bounds are checked, so a sequence cut short would
    // read past the end.
    if (c < 0xF0) {
        char32_t cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        i += 3;
        return cp;
    }
    char32_t cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    i += 4;
    return cp;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Covers U+0000 to U+001F and U+007F to U+009F. Tab, line feed and U+0085 are white space as well,
// so trim takes them at the ends and this test takes them inside a name.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// `bytes` is a view into the decoded text, so that text must outlive the list; clean_office_name
// keeps it in a local for this reason.
struct CodePoint {
    char32_t cp;
    std::string_view bytes;
};

std::vector<CodePoint> code_points(std::string_view s) {
    std::vector<CodePoint> out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        char32_t cp = decode(s, i);
        out.push_back({cp, s.substr(start, i - start)});
    }
    return out;
}

// With nothing but white space, `b` runs up to `e` and the result is empty. The second loop stops
// at `b`, so the range can't turn inside out.
void trim(std::vector<CodePoint>& v) {
    std::size_t b = 0, e = v.size();
    while (b < e && is_white_space(v[b].cp)) ++b;
    while (e > b && is_white_space(v[e - 1].cp)) --e;
    v = std::vector<CodePoint>(v.begin() + static_cast<std::ptrdiff_t>(b), v.begin() + static_cast<std::ptrdiff_t>(e));
}

}  // namespace

// ---------------------------------------------------------------------------
// Manifest.

std::string render_office_manifest(const OfficeManifest& m) {
    // The ordered variant keeps keys in insertion order, so the order of these assignments is the
    // order in the file.
    nlohmann::ordered_json j;
    j["office"] = m.office;
    j["id"] = m.id;
    j["name"] = m.name;
    j["createdAt"] = m.created_at;
    j["createdBy"] = m.created_by;
    // An unset shade or cabinet is left out, not written as null; a null in the file also reads
    // back as unset.
    if (m.shade) j["shade"] = *m.shade;
    if (m.cabinet) j["cabinet"] = *m.cabinet;
    return json::dump_json(j, 2);
}

std::expected<OfficeManifest, std::string> parse_office_manifest(std::string_view bytes) {
    // The callback receives an index into this list, so its order and the case numbers below must
    // change together. The five low mask bits line up with office to createdBy; shade and cabinet
    // lie outside them.
    static constexpr std::array<std::string_view, 7> kFields = {"office",    "id",    "name",   "createdAt",
                                                                "createdBy", "shade", "cabinet"};
    json::JsonReader r(bytes);
    OfficeManifest m;
    auto seen = json::read_record(r, "struct OfficeManifest", kFields, 0b11111, 5,
                                  [&](std::size_t i) -> json::JsonResult<void> {
        switch (i) {
            case 0: {
                auto v = r.read_u32();
                if (!v) return std::unexpected(v.error());
                m.office = *v;
                return {};
            }
            case 3: {
                auto v = r.read_u64();
                if (!v) return std::unexpected(v.error());
                m.created_at = *v;
                return {};
            }
            case 5:
            case 6: {
                auto v = read_optional_string(r, i == 5 ? m.shade : m.cabinet);
                if (!v) return std::unexpected(v.error());
                return {};
            }
            // Indexes 1, 2 and 4 land here: id, name and createdBy.
            default: {
                auto v = r.read_string();
                if (!v) return std::unexpected(v.error());
                (i == 1 ? m.id : i == 2 ? m.name : m.created_by) = std::move(*v);
                return {};
            }
        }
    });
    if (!seen) return std::unexpected(seen.error().text());
    if (auto f = r.finish(); !f) return std::unexpected(f.error().text());
    return m;
}

// The factories fill just the fields that belong to their kind and leave the rest at defaults, so
// check `kind` before reading a field.
OpenError OpenError::no_manifest(fs::path dir) {
    OpenError e;
    e.kind = Kind::NoManifest;
    e.dir = std::move(dir);
    return e;
}

OpenError OpenError::bad_manifest(fs::path dir, std::string reason) {
    OpenError e;
    e.kind = Kind::BadManifest;
    e.dir = std::move(dir);
    e.reason = std::move(reason);
    return e;
}

OpenError OpenError::not_registered() {
    OpenError e;
    e.kind = Kind::NotRegistered;
    return e;
}

OpenError OpenError::lock_error(LockError lock) {
    OpenError e;
    e.kind = Kind::Lock;
    e.lock = std::move(lock);
    return e;
}

OpenError OpenError::io_error(IoError io) {
    OpenError e;
    e.kind = Kind::Io;
    e.io = std::move(io);
    return e;
}

std::string to_string(const OpenError& error) {
    switch (error.kind) {
        case OpenError::Kind::NoManifest: return fmt::format("{} holds no office.json.", error.dir.string());
        case OpenError::Kind::BadManifest:
            return fmt::format("Cannot read {}/office.json: {}", error.dir.string(), error.reason);
        case OpenError::Kind::NotRegistered: return "That office is not in the register.";
        case OpenError::Kind::Lock: return to_string(error.lock);
        case OpenError::Kind::Io: return error.io.message;
    }
    // Reached only if `kind` holds a value outside the enumerators; it gives the function a result
    // on that path too.
    return error.io.message;
}

std::expected<OfficeManifest, OpenError> read_office_manifest(const fs::path& office_dir) {
    auto bytes = read_file(office_json_path(office_dir));
    if (!bytes) {
        // A missing file is kept apart from other read failures because create_office_manifest
        // writes a new manifest only on NoManifest. An unreadable or malformed one is reported and
        // stays untouched.
        if (bytes.error().is_not_found()) return std::unexpected(OpenError::no_manifest(office_dir));
        return std::unexpected(OpenError::bad_manifest(office_dir, bytes.error().message));
    }
    auto m = parse_office_manifest(*bytes);
    if (!m) return std::unexpected(OpenError::bad_manifest(office_dir, std::move(m.error())));
    if (!is_valid_id(m->id)) {
        return std::unexpected(
            OpenError::bad_manifest(office_dir, "the office id is not ten characters of [0-9a-z]."));
    }
    return std::move(*m);
}

IoResult<void> write_office_manifest(const fs::path& office_dir, const OfficeManifest& manifest) {
    return write_atomic(office_json_path(office_dir), render_office_manifest(manifest));
}

OfficeManifest new_office_manifest(std::string_view name) {
    OfficeManifest m;
    m.office = 1;
    m.id = new_id();
    m.name = clean_office_name(name);
    m.created_at = wall_clock_millis();
    m.created_by = std::string(kProgramVersion);
    return m;
}

std::expected<OfficeManifest, OpenError> create_office_manifest(const fs::path& office_dir, std::string_view name) {
    auto existing = read_office_manifest(office_dir);
    // An existing manifest wins and the requested name is ignored, so opening twice in create mode
    // keeps the first id and name.
    if (existing) return existing;
    if (existing.error().kind != OpenError::Kind::NoManifest) return existing;
    if (auto r = create_dir_all(office_dir); !r) return std::unexpected(OpenError::io_error(r.error()));
    OfficeManifest m = new_office_manifest(name);
    if (auto r = write_office_manifest(office_dir, m); !r) return std::unexpected(OpenError::io_error(r.error()));
    log::info(kLogTarget, "Adopted {} as office {} ({})", office_dir.string(), m.id, m.name);
    return m;
}

std::string clean_office_name(std::string_view name) {
    // decode needs valid UTF-8, so the text is repaired before it is split.
    const std::string text = json::sanitize_utf8(name);
    auto cps = code_points(text);
    trim(cps);
    std::vector<CodePoint> kept;
    for (const auto& c : cps) {
        if (is_control(c.cp)) continue;
        kept.push_back(c);
        // The limit counts kept code points, not bytes, so a name can take up to 320 bytes.
        // Dropped control characters don't count.
        if (kept.size() == 80) break;
    }
    // Dropping and cutting can expose new blanks at the ends: U+0001 followed by " Lab" passes the
    // first trim, loses the control character and becomes " Lab", which this turns into "Lab".
    trim(kept);
    std::string out;
    for (const auto& c : kept) out.append(c.bytes);
    if (out.empty()) return "Office";
    return out;
}

// ---------------------------------------------------------------------------
// Opening.

OfficeHandle::OfficeHandle(fs::path dir, OfficeLock lock, OfficeManifest manifest)
    : id_(manifest.id),
      dir_(std::move(dir)),
      lock_(std::move(lock)),
      manifest_(std::make_shared<SharedOfficeManifest>(std::move(manifest))) {}

std::expected<OfficeHandle, OpenError> open_office_dir(const fs::path& office_dir,
                                                       std::optional<std::string_view> new_name) {
    if (new_name) {
        // The directory must exist before office.lock can be created in it. The lock then comes
        // before the manifest, so two processes creating the same office can't both write one.
        if (auto r = create_dir_all(office_dir); !r) return std::unexpected(OpenError::io_error(r.error()));
        auto lock = acquire_office_lock(office_dir);
        if (!lock) return std::unexpected(OpenError::lock_error(std::move(lock.error())));
        auto manifest = create_office_manifest(office_dir, *new_name);
        if (!manifest) return std::unexpected(std::move(manifest.error()));  // the lock is released here
        return OfficeHandle(office_dir, std::move(*lock), std::move(*manifest));
    }
    // Reading first means a directory that is not an office is refused before acquire_office_lock
    // can leave an office.lock in it.
    auto manifest = read_office_manifest(office_dir);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    auto lock = acquire_office_lock(office_dir);
    if (!lock) return std::unexpected(OpenError::lock_error(std::move(lock.error())));
    return OfficeHandle(office_dir, std::move(*lock), std::move(*manifest));
}

OfficeManifest snapshot_office_manifest(const SharedOfficeManifest& shared) {
    // Shared locking lets readers copy at the same time while a writer waits; the copy is complete
    // before the lock is dropped.
    std::shared_lock lk(shared.mutex);
    return shared.manifest;
}

OfficeManifest snapshot_office_manifest(const SharedManifest& shared) { return snapshot_office_manifest(*shared); }

// The shared pointer is dereferenced unchecked, so the handle must not have been moved from.
OfficeManifest snapshot_office_manifest(const OfficeHandle& handle) { return snapshot_office_manifest(*handle.manifest()); }

OpenErrorReport describe_open_error(const OpenError& error, const fs::path& office_dir) {
    constexpr int kBadData = 78;
    constexpr int kUserAction = 2;
    if (error.kind == OpenError::Kind::NoManifest) {
        return {fmt::format("{} holds no office.json. Pass --create to make an office there.", office_dir.string()),
                kBadData};
    }
    // Only a lock held elsewhere gets status 2 and the leading marker; a lock that failed on I/O
    // goes on to the checks below.
    if (error.kind == OpenError::Kind::Lock && error.lock.is_held()) {
        return {fmt::format("{} {} Stop it first, or pass --wait.", kLockedMarker, to_string(error.lock)), kUserAction};
    }
    // An IoError can sit directly in the error or inside its lock error. The pointer borrows
    // whichever applies and stays null for other kinds, which then get their plain text.
    const IoError* io = nullptr;
    if (error.kind == OpenError::Kind::Io) io = &error.io;
    if (error.kind == OpenError::Kind::Lock && error.lock.kind == LockError::Kind::Io) io = &error.lock.io;
    if (io && io->is_permission_denied()) {
        return {fmt::format("Cannot use {}: {}. A service cannot read Desktop, Documents, Downloads or an external "
                            "volume unless vantry-server has Full Disk Access in System Settings.",
                            office_dir.string(), io->message),
                kBadData};
    }
    return {to_string(error), kBadData};
}

}  // namespace vantry_host::office
