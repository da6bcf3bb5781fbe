/*
 * Loads and saves the folder list as JSON, in blocking and coroutine forms that share the same
 * steps. Loading reads the bytes, parses them strictly and sorts by creation time; saving renders
 * the list and replaces the file in one atomic write. In the coroutine forms only the file access
 * goes to the blocking executor, while parsing, sorting and rendering stay with the caller. Only
 * load_folders_locked takes the store's lock, so code that loads, changes and saves must hold the
 * lock across all three.
 */
#include "office/folder.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantry_host::office {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Keeps a file that stops too early apart from one with wrong content; the reader's message is
// passed on in both cases.
IoError to_io_error(const json::JsonError& e) {
    return IoError::custom(e.kind == json::ErrorKind::Eof ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData,
                           e.text());
}

// The file's bytes, or none when it (or a directory on its path) is missing.
IoResult<std::optional<std::string>> read_optional(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) {
        // Only a missing file counts as no list. Any other failure, such as a denied read, stays
        // an error: taken for an empty list, it would let the next save overwrite folders that are
        // still there.
        if (bytes.error().is_not_found()) return std::optional<std::string>{};
        return std::unexpected(bytes.error());
    }
    return std::optional<std::string>{std::move(*bytes)};
}

// The shared second half of both load forms: missing bytes become an empty list, and parse errors
// pass through.
IoResult<std::vector<Folder>> finish_load(IoResult<std::optional<std::string>> bytes) {
    if (!bytes) return std::unexpected(bytes.error());
    std::optional<std::string_view> view;
    // The view borrows from `bytes`, which lives until this function returns, so the parser reads
    // without a copy.
    if (*bytes) view = **bytes;
    auto parsed = parse_folders(view);
    if (!parsed) return std::unexpected(parsed.error());
    std::vector<Folder> list = *parsed ? std::move(**parsed) : std::vector<Folder>{};
    if (list.size() >= 2) sort_folders_by_created(list);
    return list;
}

}  // namespace

// Each call makes a new lock, so two stores made for the same office would not exclude each other.
// Make one and copy it; copies share the lock.
FolderStore FolderStore::for_office(const fs::path& office_dir) {
    return FolderStore{folders_json_path(office_dir), std::make_shared<AsyncRwLock>()};
}

Folder default_folder(std::uint64_t created_at) {
    return Folder{std::string(kDefaultFolderId), std::string(kDefaultFolderName), std::string(kDefaultFolderColor),
                  created_at, false, false};
}

// The callback gets the index of a key in kFields, so the order of that array and the cases of the
// switch must change together. archived and isTemplate keep the false they have in Folder when the
// callback is not run for them.
json::JsonResult<Folder> read_folder(json::JsonReader& r) {
    static constexpr std::array<std::string_view, 6> kFields = {"id",        "name",     "color",
                                                                "createdAt", "archived", "isTemplate"};
    Folder f;
    auto seen = json::read_record(r, "struct Folder", kFields, 0b1111, 4, [&](std::size_t i) -> json::JsonResult<void> {
        switch (i) {
            case 0:
            case 1:
            case 2: {
                auto v = r.read_string();
                if (!v) return std::unexpected(v.error());
                (i == 0 ? f.id : i == 1 ? f.name : f.color) = std::move(*v);
                return {};
            }
            case 3: {
                auto v = r.read_u64();
                if (!v) return std::unexpected(v.error());
                f.created_at = *v;
                return {};
            }
            default: {
                auto v = r.read_bool();
                if (!v) return std::unexpected(v.error());
                (i == 4 ? f.archived : f.is_template) = *v;
                return {};
            }
        }
    });
    // A folder that failed part way is dropped whole; the caller gets the error alone.
    if (!seen) return std::unexpected(seen.error());
    return f;
}

// One bad folder fails the whole file. A shortened list would look valid, and the next save would
// then erase the folders left out.
IoResult<std::optional<std::vector<Folder>>> parse_folders(std::optional<std::string_view> bytes) {
    // Missing input and an empty array stay distinct here: nullopt for the first, an empty vector
    // for the second.
    if (!bytes) return std::optional<std::vector<Folder>>{};
    json::JsonReader r(*bytes);
    auto t = r.peek();
    if (!t) return std::unexpected(to_io_error(t.error()));
    // Checked before begin_array so that an object or a number at the top is reported as a wrong
    // type, with the text "a sequence" for what was wanted.
    if (*t != json::Type::Array) return std::unexpected(to_io_error(r.invalid_type("a sequence")));
    if (auto b = r.begin_array(); !b) return std::unexpected(to_io_error(b.error()));
    std::vector<Folder> list;
    for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(to_io_error(more.error()));
        if (!*more) break;
        auto f = read_folder(r);
        if (!f) return std::unexpected(to_io_error(f.error()));
        list.push_back(std::move(*f));
    }
    if (auto e = r.finish(); !e) return std::unexpected(to_io_error(e.error()));
    return std::optional<std::vector<Folder>>{std::move(list)};
}

// ordered_json keeps keys in the order they are inserted, so these assignments fix the key order
// of both the file and the replies; a plain nlohmann::json would sort them by name.
nlohmann::ordered_json folder_to_json(const Folder& f) {
    nlohmann::ordered_json j;
    j["id"] = f.id;
    j["name"] = f.name;
    j["color"] = f.color;
    j["createdAt"] = f.created_at;
    j["archived"] = f.archived;
    j["isTemplate"] = f.is_template;
    return j;
}

void write_folder_pretty(const Folder& folder, std::string& out, std::size_t depth) {
    // The dump has no raw line feeds inside strings, so indenting after each
    // line feed shifts whole lines only.
    const std::string dumped = json::dump_json(folder_to_json(folder), 2);
    // At depth 1 this is two blanks: the dump's keys move from two blanks to four, and the closing
    // brace from none to two.
    const std::string indent(depth * 2, ' ');
    for (char c : dumped) {
        out.push_back(c);
        if (c == '\n') out += indent;
    }
}

// One folder gives "[", a line feed, the object indented by two blanks, a line feed and "]".
// Commas follow the closing brace directly. The empty list is handled first, as the loop would
// leave a line feed between the brackets.
std::string render_folders_pretty(std::span<const Folder> folders) {
    if (folders.empty()) return "[]";
    std::string out = "[";
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (i > 0) out += ',';
        out += "\n  ";
        write_folder_pretty(folders[i], out, 1);
    }
    out += "\n]";
    return out;
}

std::string write_folder_json(const Folder& folder) { return json::dump_json(folder_to_json(folder)); }

// Folders created in the same millisecond keep their order from the file, so loading and saving
// again does not shuffle them.
void sort_folders_by_created(std::vector<Folder>& folders) {
    std::stable_sort(folders.begin(), folders.end(),
                     [](const Folder& a, const Folder& b) { return a.created_at < b.created_at; });
}

IoResult<std::vector<Folder>> load_folders_sync(const fs::path& path) { return finish_load(read_optional(path)); }

IoResult<void> save_folders_sync(const fs::path& path, std::span<const Folder> folders) {
    return write_atomic(path, render_folders_pretty(folders));
}

namespace {

// The file work, as coroutines of their own on the blocking pool. They take
// everything by value so that nothing of the caller's frame is shared.
asio::awaitable<IoResult<std::optional<std::string>>> read_job(fs::path path) { co_return read_optional(path); }

// The coroutine frame owns `bytes`, which write_atomic only views, so the text lives until the
// write is done.
asio::awaitable<IoResult<void>> write_job(fs::path path, std::string bytes) { co_return write_atomic(path, bytes); }

}  // namespace

asio::awaitable<IoResult<std::vector<Folder>>> load_folders(asio::any_io_executor blocking, fs::path path) {
    // Stays empty when the job throws, which lets the failure be told apart from an IoError that
    // the job itself returned.
    std::optional<IoResult<std::optional<std::string>>> bytes;
    try {
        bytes.emplace(co_await asio::co_spawn(blocking, read_job(path), asio::use_awaitable));
    } catch (const std::exception&) {
    }
    if (!bytes) co_return std::unexpected(IoError::custom(IoErrorKind::Other, "background task failed"));
    // Runs after the coroutine has resumed on its own executor, so a long list is parsed there and
    // not on the blocking pool.
    co_return finish_load(std::move(*bytes));
}

asio::awaitable<IoResult<std::vector<Folder>>> load_folders_locked(asio::any_io_executor blocking, FolderStore store) {
    // The guard lives in the coroutine frame and is held across the wait for the file.
    // load_folders takes no lock, so it is the form for a caller that already holds one.
    auto guard = co_await store.lock->read();
    auto result = co_await load_folders(std::move(blocking), store.path);
    co_return result;
}

asio::awaitable<IoResult<void>> save_folders(asio::any_io_executor blocking, fs::path path, std::vector<Folder> folders) {
    // Rendered before the switch of executor, so the blocking thread receives finished text and
    // never touches the folders.
    std::string bytes = render_folders_pretty(folders);
    std::optional<IoResult<void>> result;
    std::string failure = "background task failed";
    try {
        result.emplace(co_await asio::co_spawn(blocking, write_job(std::move(path), std::move(bytes)), asio::use_awaitable));
    } catch (const std::exception& e) {
        // The text is copied because the exception ends with its handler, and the result is built
        // after it.
        failure = e.what();
    }
    if (!result) co_return std::unexpected(IoError::custom(IoErrorKind::Other, failure));
    co_return std::move(*result);
}

}  // namespace vantry_host::office
