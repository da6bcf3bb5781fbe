/*
 * Stores one uploaded file on disk and describes it as JSON. store_upload sets the order: refuse
 * early, find the part, create the file, fill it buffer by buffer, close it, then make the
 * thumbnail. The first failure after creation is kept in one variable, ends the copying and leads
 * to a single cleanup step. File work runs as jobs on the blocking executor, and the jobs share
 * the descriptor through a shared Fd that holds -1 once closed.
 */
#include "media/store.hpp"

#include "export/shared.hpp"
#include "media/serve.hpp"
#include "media/thumbnail.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vantry_host::media {

namespace fs = std::filesystem;
using http_server::ApiError;
using http_server::ApiErrorCode;
using http_server::api_error;

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the answer.
std::string media_entry_json(const MediaEntry& entry) {
    nlohmann::ordered_json j;
    j["id"] = entry.id;
    j["kind"] = office::media_kind_name(entry.kind);
    j["fileName"] = entry.file_name;
    j["mime"] = entry.mime;
    j["size"] = entry.size;
    // Names come from the network: bytes that are not UTF-8 are replaced, never a failure.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Goes by the prefix of the declared type, not by the file's content or name, and is
// case-sensitive.
office::MediaKind media_kind_of_mime(std::string_view mime) {
    if (mime.starts_with("video/")) return office::MediaKind::Videos;
    if (mime.starts_with("image/")) return office::MediaKind::Images;
    return office::MediaKind::Files;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    for (unsigned char c : value) {
        if (c < 0x21 || c > 0x7e) return std::nullopt;
    }
    // One sign is dropped, so "+5" reads as 5. A lone "+" leaves nothing and gives none, and a
    // second "+" fails the digit test.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so n * 10 + d cannot wrap. For 18446744073709551615 the last
        // step has n = 1844674407370955161 and d = 5, and the bound is that same n, so it passes;
        // with a last digit of 6 the bound is one lower and the value is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

namespace {

// Sole owner of a descriptor: a move leaves -1 behind, and the destructor closes what is still
// held. That covers a coroutine left early by an exception.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Copies the text at once, because strerror may reuse its buffer on a later call.
std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

// The order matters: the kind is read from the mime already moved into the entry, the directory
// needs the kind, and the file needs both directory and id.
NewMedia new_media(const fs::path& office_dir, const std::optional<std::string>& folder_id, std::string file_name,
                   std::string mime) {
    NewMedia item;
    item.entry.file_name = std::move(file_name);
    item.entry.mime = std::move(mime);
    item.entry.kind = media_kind_of_mime(item.entry.mime);
    item.entry.id = office::new_id();
    item.dir = media_dir(office_dir, folder_id, item.entry.kind);
    item.file = item.dir / stored_file_name(item.entry.id, item.entry.file_name);
    return item;
}

std::expected<int, std::string> create_media_file(const NewMedia& item) {
    if (auto made = office::create_dir_all(item.dir); !made) return std::unexpected(made.error().message);
    // O_CLOEXEC keeps the descriptor out of programs the host starts, and the umask narrows the
    // 0666 mode. The caller owns the descriptor returned.
    int fd = ::open(item.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(errno_text(errno));
    return fd;
}

// write may take fewer bytes than asked, so the loop advances by what was taken: if 100000 of
// 262144 go, 162144 remain for the next call. A length of 0 succeeds without writing.
std::expected<void, int> write_media_bytes(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return std::unexpected(EIO);  // a write that takes nothing would loop for ever
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

void make_media_thumbnail(const NewMedia& item, const std::optional<std::string>& folder_id) {
    if (item.entry.kind != office::MediaKind::Images) return;
    // The size bound follows where the image is stored: a folder's board or the index.
    const std::uint32_t bound = folder_id ? kBoardThumbnailBound : kIndexThumbnailBound;
    try {
        make_board_jpg(item.dir, item.entry.id, item.file, bound);
    } catch (...) {
        // No board picture: the image is shown as stored.
    }
}

// The context is taken by value and lives in the coroutine, but body is a plain pointer, so its
// reader must outlive the task.
Task<std::expected<MediaEntry, ApiError>> store_upload(UploadContext ctx) {
    using Out = std::expected<MediaEntry, ApiError>;
    auto err = [](ApiErrorCode code) { return Out(std::unexpected(api_error(code))); };

    // 1. A declared length over the limit is refused before anything is read.
    if (ctx.content_length) {
        // An absent or unreadable length is let through here; the count kept while streaming
        // enforces the limit on the data itself.
        if (auto declared = parse_content_length(*ctx.content_length); declared && *declared > kUploadFileLimit) {
            co_return err(ApiErrorCode::TooLarge);
        }
    }
    // 2. The office's volume keeps its reserve.
    if (!office::has_free_space(ctx.office_dir, 0)) co_return err(ApiErrorCode::InsufficientStorage);

    // 3. The part named "file"; every other part is skipped.
    MultipartReader& body = *ctx.body;
    PartHeaders part;
    for (;;) {
        auto next = co_await body.next_part();
        // A body that fails to parse and one that ends without the part get the same answer.
        if (!next || !*next) co_return err(ApiErrorCode::MissingFile);
        if ((*next)->name && *(*next)->name == "file") {
            part = std::move(**next);
            break;
        }
    }

    // 4. What the upload says it is; 5. identity and place.
    NewMedia item = new_media(ctx.office_dir, ctx.folder_id, part.file_name.value_or("upload"),
                              part.content_type.value_or("application/octet-stream"));
    // A reference into item, so the size set after streaming is also in the copy that the
    // thumbnail job takes.
    MediaEntry& entry = item.entry;
    const fs::path target = item.file;
    // Jobs are named locals: GCC 12 mishandles lambda temporaries inside co_await.
    auto open_job = [item]() { return create_media_file(item); };
    auto opened = co_await run_blocking_expected(ctx.blocking, std::move(open_job));
    // No descriptor is held yet, so this returns directly and bypasses the cleanup in step 7.
    if (!opened) co_return Out(std::unexpected(ApiError::failed(opened.error())));
    auto file = std::make_shared<Fd>(*opened);

    // 6. Stream the part's data to the file through one buffer.
    std::optional<ApiError> failure;
    {
        // Jobs get a raw pointer into this buffer. That holds because each write is awaited before
        // the buffer is filled again or freed.
        std::vector<char> buffer(kUploadBufferBytes);
        std::uint64_t total = 0;
        bool ended = false;
        while (!ended && !failure) {
            std::size_t filled = 0;
            // Gathers small network reads until the buffer is full or the part ends, so the disk
            // sees fewer, larger writes.
            while (filled < buffer.size()) {
                auto n = co_await body.read(std::span<char>(buffer.data() + filled, buffer.size() - filled));
                if (!n) {
                    failure = api_error(ApiErrorCode::InvalidUpload);
                    break;
                }
                if (*n == 0) {
                    ended = true;
                    break;
                }
                total += *n;
                // Counted before the bytes are written. A file of exactly 104857600 bytes passes
                // and one byte more fails.
                if (total > kUploadFileLimit) {
                    failure = api_error(ApiErrorCode::TooLarge);
                    break;
                }
                filled += *n;
            }
            // Nothing is left to write when the part ended exactly on a buffer boundary: 262144
            // bytes fill one round and the next reads 0. An empty part also ends here and is
            // stored as an empty file.
            if (failure || filled == 0) break;
            auto write_job = [file, data = buffer.data(), filled]() -> std::expected<void, std::string> {
                auto wrote = write_media_bytes(file->fd, data, filled);
                if (!wrote) return std::unexpected(errno_text(wrote.error()));
                return {};
            };
            auto wrote = co_await run_blocking_expected(ctx.blocking, std::move(write_job));
            if (!wrote) failure = ApiError::failed(wrote.error());
        }
        entry.size = total;
    }
    if (!failure) {
        auto close_job = [file]() -> std::expected<void, std::string> {
            // Closed explicitly because close can report a delayed write error, which the
            // destructor would drop. The field becomes -1 first, so neither the cleanup job nor
            // the destructor closes the number again, when it may already belong to another file.
            int fd = std::exchange(file->fd, -1);
            if (::close(fd) != 0) return std::unexpected(errno_text(errno));
            return {};
        };
        auto closed = co_await run_blocking_expected(ctx.blocking, std::move(close_job));
        if (!closed) failure = ApiError::failed(closed.error());
    }

    // 7. Nothing half-written stays behind.
    if (failure) {
        auto remove_job = [file, target] {
            // After a failed read or write the descriptor is still open; after a failed close it
            // is already -1.
            if (file->fd >= 0) ::close(std::exchange(file->fd, -1));
            ::unlink(target.c_str());
        };
        auto removed = co_await run_blocking(ctx.blocking, std::move(remove_job));
        (void)removed;
        co_return Out(std::unexpected(std::move(*failure)));
    }

    // 8. An image gets its thumbnail before the answer; the outcome is not the upload's.
    if (entry.kind == office::MediaKind::Images) {
        auto thumbnail_job = [item, folder_id = ctx.folder_id] { make_media_thumbnail(item, folder_id); };
        auto done = co_await run_blocking(ctx.blocking, std::move(thumbnail_job));
        (void)done;
    }
    // entry is a reference, so without std::move it would be copied. It comes last because the
    // thumbnail job copies item with its id and kind intact.
    co_return Out(std::move(entry));
}

http_server::Response media_reply(const std::expected<MediaEntry, ApiError>& result) {
    if (!result) return http_server::api_error_response(result.error());
    return http_server::json_response(http::status::ok, media_entry_json(*result));
}

}  // namespace vantry_host::media
