/*
 * Keeps track of which card names each index photograph and removes the files that no card names
 * any more. A list is loaded from its stored JSON and brought up to date from the document's
 * cards; a sweep then compares it with the cards and a directory listing, dates the unnamed
 * photographs and returns the ids that are due. Deletion is a separate, later step that looks at
 * the list again, since a card may have named a photograph in between. The functions that take a
 * bare PortraitList do no locking, while those that take or build an IndexPhotographs lock its
 * mutex.
 */
#include "rooms/portraits.hpp"

#include "office/fsx.hpp"
#include "json/reader.hpp"
#include "log/log.hpp"

#include <sys/stat.h>

#include <cmath>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace vantry_host {

namespace {

constexpr std::string_view kTarget = "vantry_host::portraits";
// 30 days of 86,400,000 ms each.
constexpr std::uint64_t kThirtyDaysMs = 2592000000ULL;

// The narrow alphabet keeps slashes and dots out of an id, so it cannot carry a path of its own.
bool is_photo_id(std::string_view s) {
    if (s.size() != 10) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

std::uint64_t mtime_millis(const struct stat& st) {
    // A time before 1970 would wrap to a huge value in the unsigned cast, so it counts as 0.
    // Otherwise 12 s and 345678901 ns give 12345.
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

}  // namespace

// ------------------------------------------------------------ card readers

std::optional<std::string> read_card_text(const CardFields& card, std::string_view key) {
    const crdt::Any* v = card.get(key);
    if (!v) return std::nullopt;
    // A field of another type is treated like a missing one.
    if (const auto* s = v->as_string()) return *s;
    return std::nullopt;
}

// Returns 0 for a field that is missing, not a number, NaN or not positive. The sweep reads 0 as
// an unknown creation time.
std::uint64_t read_card_millis(const CardFields& card, std::string_view key) {
    const crdt::Any* v = card.get(key);
    if (!v) return 0;
    if (const auto* i = std::get_if<std::int64_t>(&v->value)) return *i > 0 ? static_cast<std::uint64_t>(*i) : 0;
    if (const auto* d = std::get_if<double>(&v->value)) {
        if (std::isnan(*d) || *d <= 0) return 0;
        // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such values are
        // capped. Smaller ones lose their fraction: 1500.9 gives 1500.
        if (*d >= 18446744073709551616.0) return UINT64_MAX;
        return static_cast<std::uint64_t>(std::trunc(*d));
    }
    return 0;
}

// Takes a path or a bare file name and returns the id in it: "media/ab12cd34ef.jpg?w=2" gives
// "ab12cd34ef". The query is cut first because it may itself contain a slash. Cutting at the first
// dot gives "ab12cd34ef.small.jpg" the same id.
std::optional<std::string> check_photo_path(std::string_view path) {
    auto cut = path.find_first_of("?#");
    if (cut != std::string_view::npos) path = path.substr(0, cut);
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) path = path.substr(slash + 1);
    if (auto dot = path.find('.'); dot != std::string_view::npos) path = path.substr(0, dot);
    if (!is_photo_id(path)) return std::nullopt;
    return std::string(path);
}

std::vector<CardPhoto> card_photo_paths(const crdt::Doc& doc) {
    std::vector<CardPhoto> out;
    if (!doc.has_root("cards")) return out;
    auto cards = doc.get_map("cards");
    if (!cards) return out;
    const crdt::Any all = cards->to_json();
    const auto* obj = all.as_object();
    if (!obj) return out;
    static const crdt::Any kNoFields = crdt::AnyObject{};
    for (const auto& entry : *obj) {
        // A card whose value is not an object still yields an entry with its id, so that it counts
        // as existing when the list is checked for cards that are gone.
        const CardFields& fields = entry.value.as_object() ? entry.value : kNoFields;
        CardPhoto c;
        c.card_id = entry.key;
        if (auto p = read_card_text(fields, "photoPath")) c.photo_id = check_photo_path(*p);
        c.created_at = read_card_millis(fields, "createdAt");
        out.push_back(std::move(c));
    }
    return out;
}

// ------------------------------------------------------------ stored form

std::string portraits_to_json(const PortraitList& list) {
    std::string out = "{";
    bool first = true;
    for (const auto& [id, p] : list) {
        if (!first) out += ',';
        first = false;
        // The JSON library quotes and escapes the strings, and throws if one is not valid UTF-8.
        // An entry looks like "ab12cd34ef":{"card":"c1","unnamedSince":null}.
        out += nlohmann::json(id).dump();
        out += ":{\"card\":";
        out += p.card ? nlohmann::json(*p.card).dump() : "null";
        out += ",\"unnamedSince\":";
        out += p.unnamed_since ? std::to_string(*p.unnamed_since) : "null";
        out += '}';
    }
    out += '}';
    return out;
}

// All or nothing: at the first error the entries read so far are discarded and nullopt is
// returned, with the reason in error if the caller passed one.
std::optional<PortraitList> portraits_from_json(std::string_view text, std::string* error) {
    json::JsonReader r(text);
    PortraitList list;
    auto fail = [&](const json::JsonError& e) -> std::optional<PortraitList> {
        if (error) *error = e.text();
        return std::nullopt;
    };
    if (auto t = r.peek(); !t) return fail(t.error());
    else if (*t != json::Type::Object) return fail(r.invalid_type("a map"));
    if (auto b = r.begin_object(); !b) return fail(b.error());
    static constexpr std::string_view kFields[] = {"card", "unnamedSince"};
    for (;;) {
        auto key = r.next_key();
        if (!key) return fail(key.error());
        if (!*key) break;
        Portrait p;
        auto read = json::read_record(r, "struct Portrait", std::span<const std::string_view>(kFields), 0, 2,
                                      [&](std::size_t i) -> json::JsonResult<void> {
                                          auto t = r.peek();
                                          if (!t) return std::unexpected(t.error());
                                          // null leaves the optional empty, which is how
                                          // portraits_to_json writes an absent value.
                                          if (*t == json::Type::Null) return r.read_null();
                                          // The index is the position in kFields: 0 is card, 1 is
                                          // unnamedSince.
                                          if (i == 0) {
                                              auto s = r.read_string();
                                              if (!s) return std::unexpected(s.error());
                                              p.card = std::move(*s);
                                          } else {
                                              auto n = r.read_u64();
                                              if (!n) return std::unexpected(n.error());
                                              p.unnamed_since = *n;
                                          }
                                          return {};
                                      });
        if (!read) return fail(read.error());
        // If an id occurs twice, the later record replaces the earlier.
        list[std::move(**key)] = std::move(p);
    }
    if (auto f = r.finish(); !f) return fail(f.error());
    return list;
}

// ------------------------------------------------------------ bookkeeping

std::shared_ptr<IndexPhotographs> reconcile_portraits(const std::filesystem::path& office_dir,
                                                      const std::optional<std::string>& stored,
                                                      const crdt::Doc& doc) {
    auto photos = std::make_shared<IndexPhotographs>();
    photos->office_dir = office_dir;
    if (stored) {
        std::string error;
        // An unreadable list is not fatal. The cards put the photographs they name back in below;
        // what is lost is the card and date of the unnamed ones.
        if (auto list = portraits_from_json(*stored, &error)) photos->list = std::move(*list);
        else log::warn(kTarget, "Cannot read the photographs' list: {}", error);
    }
    auto cards = card_photo_paths(doc);
    std::lock_guard g(photos->mutex);
    note_card_photographs(photos->list, cards);
    return photos;
}

void note_card_photographs(PortraitList& list, const std::vector<CardPhoto>& cards) {
    for (const auto& c : cards) {
        if (!c.photo_id) continue;
        // Creates the entry if the photograph is new to the list. When two cards name the same
        // photograph, the later one in the vector is recorded.
        auto& p = list[*c.photo_id];
        p.card = c.card_id;
        // Being named again clears the date, so a photograph that loses its card later starts a
        // full 30 days anew.
        p.unnamed_since.reset();
    }
}

// Looks for a recorded card that no longer exists, the case in which the sweep need not wait 30
// days. The set holds views into cards, which outlives it.
bool portrait_card_gone(const PortraitList& list, const std::vector<CardPhoto>& cards) {
    std::unordered_set<std::string_view> ids;
    for (const auto& c : cards) ids.insert(c.card_id);
    for (const auto& [id, p] : list)
        if (p.card && !ids.contains(*p.card)) return true;
    return false;
}

// Any failure gives nullopt instead of a partial listing, because the sweep forgets unnamed
// photographs that are absent from the listing.
std::optional<PhotographListing> list_index_photographs(const std::filesystem::path& office_dir) {
    PhotographListing out;
    for (auto kind : office::kMediaKinds) {
        const auto dir = office::index_media_path(office_dir, kind);
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec);
        if (ec) {
            // A missing directory just means there are no files of this kind.
            if (ec == std::errc::no_such_file_or_directory) continue;
            log::warn(kTarget, "Cannot list the index's photographs: {}: {}", dir.string(), ec.message());
            return std::nullopt;
        }
        // A failed increment turns the iterator into the end iterator, so the loop stops as if
        // done and ec must be checked after it.
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            const auto path = it->path();
            const std::string name = path.filename().string();
            if (!json::is_valid_utf8(name)) continue;  // never ours: leave such files alone
            auto id = check_photo_path(name);
            if (!id) continue;
            struct stat st {};
            // lstat does not follow symbolic links, so a link shows up as a link and the regular
            // file test skips it.
            if (::lstat(path.c_str(), &st) != 0) {
                log::warn(kTarget, "Cannot list the index's photographs: {}: {}", path.string(),
                          std::generic_category().message(errno));
                return std::nullopt;
            }
            if (!S_ISREG(st.st_mode)) continue;
            const std::uint64_t t = mtime_millis(st);
            auto [f, fresh] = out.try_emplace(*id);
            // Several files can share an id. Times 500 and 300 leave 300, whatever order the
            // directory gives them in.
            if (fresh || t < f->second.earliest_mtime) f->second.earliest_mtime = t;
            f->second.paths.push_back(path);
        }
        if (ec) {
            log::warn(kTarget, "Cannot list the index's photographs: {}: {}", dir.string(), ec.message());
            return std::nullopt;
        }
    }
    return out;
}

bool document_is_complete(const crdt::Doc& doc, const std::vector<std::uint8_t>& full_state) {
    // Pending parts could hold a card that names a photograph, so a missing name would prove
    // nothing yet.
    if (doc.has_pending()) return false;
    // A state without pending parts holds every client's blocks from clock 0
    // without gaps; what remains to check is that the encoding reads back.
    return crdt::encode_state_vector_from_update(full_state).has_value();
}

// Updates the list in place and returns the ids to delete. Their entries stay in the list, since
// delete_swept_photographs needs them for its own check.
std::vector<std::string> sweep_unnamed_photographs(PortraitList& list, const std::vector<CardPhoto>& cards,
                                                   bool complete, const PhotographListing& listing,
                                                   std::uint64_t now) {
    note_card_photographs(list, cards);
    std::unordered_set<std::string> card_ids, named;
    for (const auto& c : cards) {
        card_ids.insert(c.card_id);
        if (c.photo_id) named.insert(*c.photo_id);
    }
    // An entry with neither a card naming it nor a file on disk has nothing left to track.
    std::erase_if(list, [&](const auto& e) { return !named.contains(e.first) && !listing.contains(e.first); });
    if (complete) {
        std::optional<std::uint64_t> oldest;
        for (const auto& c : cards)
            if (c.created_at != 0 && (!oldest || c.created_at < *oldest)) oldest = c.created_at;
        // Files the list does not know are taken in only if they are newer than the oldest dated
        // card. With that card at 1000, a file from 1500 is added and one from 900 is left alone.
        // If no card has a date, none are added.
        if (oldest)
            for (const auto& [id, files] : listing)
                if (files.earliest_mtime > *oldest && !list.contains(id)) list[id] = Portrait{};
    }
    std::vector<std::string> due;
    std::size_t newly_unnamed = 0;
    for (auto& [id, p] : list) {
        if (named.contains(id)) continue;
        // Only a card that has disappeared counts as gone. One that still exists but names another
        // photograph leaves the old one to the 30 days.
        const bool gone = p.card && !card_ids.contains(*p.card);
        // With an incomplete document, a photograph whose card is not gone gets no date and does
        // not become due.
        if (!gone && !complete) continue;
        if (!p.unnamed_since) p.unnamed_since = now;
        // The first comparison guards the unsigned subtraction: after the clock is set back, now
        // 100 and a date of 200 would wrap to a huge age.
        const bool old_enough = now >= *p.unnamed_since && now - *p.unnamed_since >= kThirtyDaysMs;
        if (gone || old_enough) due.push_back(id);
        else if (*p.unnamed_since == now) ++newly_unnamed;
    }
    if (newly_unnamed > 0)
        log::info(kTarget,
                  "The index has {} more photograph(s) that no card names. The host deletes each one in 30 days "
                  "unless a card names it first.",
                  newly_unnamed);
    return due;
}

void delete_swept_photographs(IndexPhotographs& photos,
                              const std::vector<std::pair<std::string, PhotographFiles>>& due) {
    // Held during the file removal too, so the list cannot change between the check of an entry
    // and the deletion of its files.
    std::lock_guard g(photos.mutex);
    for (const auto& [id, files] : due) {
        auto it = photos.list.find(id);
        // A card may have named the photograph since the sweep, which clears the date; such an
        // entry keeps its files.
        if (it == photos.list.end() || !it->second.unnamed_since) continue;
        bool all = true;
        for (const auto& path : files.paths) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
            // A file that is already missing counts as deleted.
            if (ec && ec != std::errc::no_such_file_or_directory) {
                log::warn(kTarget, "Cannot delete the photograph {} from the index: {}", id, ec.message());
                all = false;
                break;
            }
        }
        // The entry stays after a failure, so a later sweep can return the photograph again.
        if (!all) continue;
        log::info(kTarget, "Deleted the photograph {} from the index: no card names it.", id);
        photos.list.erase(it);
    }
}

}  // namespace vantry_host
