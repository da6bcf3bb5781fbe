/*
 * Copies a file picked in the file dialog into the served office's media, for one case file or for
 * the index. The source is opened and checked for its type and for disk space, then streamed block
 * by block into a newly created media file, and the finished entry is returned as JSON. A copy
 * that fails part way is removed again. The copying step reads through a callback, so it does not
 * depend on where the bytes come from. A replaceable free-space probe is the one piece of shared
 * state, kept behind a mutex.
 */
#include "media_import.hpp"

#include "path_grants.hpp"

#include "export/shared.hpp"
#include "export/text.hpp"
#include "log/log.hpp"
#include "media/serve.hpp"
#include "media/thumbnail.hpp"
#include "office/fsx.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

namespace app_lib {

namespace fs = std::filesystem;
namespace office = vantry_host::office;
namespace media = vantry_host::media;
namespace vlog = vantry_host::log;

namespace {
constexpr std::string_view kTarget = "app_lib";
constexpr std::string_view kHostNotStarted = "The host has not started yet.";

std::string errno_text(int err) { return std::system_category().message(err); }

// Guards the probe below, which stands in for the office's own free-space check while it is set.
std::mutex probe_m;
FreeSpaceProbe probe;

bool has_free_space(const fs::path& dir, std::uint64_t bytes) {
    // Copied under the lock and called outside it, so a slow probe, or one that sets a new probe,
    // does not block on the mutex.
    FreeSpaceProbe p;
    {
        std::lock_guard lock(probe_m);
        p = probe;
    }
    return p ? p(dir, bytes) : office::has_free_space(dir, bytes);
}

// Owns one descriptor and closes it when the scope ends; a negative one is left alone. It cannot
// be copied, as two owners would close the same descriptor twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Gives up ownership: the destructor then sees -1 and does nothing. Callers that need the
    // result of close use this.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};
}  // namespace

std::string ImportScope::describe() const {
    if (folder_id) return "Folder(\"" + *folder_id + "\")";
    return "Index";
}

std::string MediaImportError::text() const {
    switch (kind) {
        case Kind::TooLarge: return "The file is larger than the host takes.";
        case Kind::DiskFull: return "The host's disk is nearly full.";
        case Kind::Read: return "Cannot read the file: " + system;
        case Kind::Write: return "Cannot write the copy: " + system;
    }
    // Reached only when kind holds none of the listed values.
    return system;
}

// An empty function brings back the office's own check.
void set_free_space_probe(FreeSpaceProbe p) {
    std::lock_guard lock(probe_m);
    probe = std::move(p);
}

// Creates the target first, then pulls blocks from the source until it returns 0 bytes. An error
// from the source is an errno value and becomes a Read error; trouble with the target becomes a
// Write error. Without a limit the size is not capped.
std::expected<media::MediaEntry, MediaImportError> store_media(const ByteSource& source, const fs::path& office_dir,
                                                              const std::optional<std::string>& folder_id,
                                                              const std::string& file_name,
                                                              const std::string& content_type,
                                                              std::optional<std::uint64_t> limit) {
    using Kind = MediaImportError::Kind;
    media::NewMedia item = media::new_media(office_dir, folder_id, file_name, content_type);
    media::MediaEntry& entry = item.entry;
    const fs::path& target = item.file;

    auto created = media::create_media_file(item);
    if (!created) return std::unexpected(MediaImportError{Kind::Write, created.error()});
    Fd out(*created);

    // For failures while the target is still open: it closes the descriptor, removes the partial
    // file and passes the error on.
    auto fail = [&](MediaImportError e) -> std::expected<media::MediaEntry, MediaImportError> {
        ::close(out.release());
        std::error_code ec;
        fs::remove(target, ec);  // what was copied so far goes; a failed removal is left
        return std::unexpected(std::move(e));
    };

    std::vector<char> buf(media::kUploadBufferBytes, 0);
    std::uint64_t count = 0;
    for (;;) {
        auto got = source(buf.data(), buf.size());
        if (!got) return fail({Kind::Read, errno_text(got.error())});
        if (*got == 0) break;
        count += *got;
        // Checked before the block is written, so no more than the limit reaches the file. A
        // source of exactly the limit passes: with a limit of 10, a count of 10 goes on and 11
        // fails.
        if (limit && count > *limit) return fail({Kind::TooLarge, {}});
        if (auto wrote = media::write_media_bytes(out.get(), buf.data(), *got); !wrote) {
            return fail({Kind::Write, errno_text(wrote.error())});
        }
    }
    // Some file systems report a failed write only at close, so the copy counts as stored only
    // once this succeeds. The descriptor is released first, so that it is not closed a second
    // time.
    if (::close(out.release()) != 0) {
        // Kept before the removal, which may change errno.
        int err = errno;
        std::error_code ec;
        fs::remove(target, ec);
        return std::unexpected(MediaImportError{Kind::Write, errno_text(err)});
    }
    // Set from the bytes actually copied, not from a size asked for beforehand, as the source may
    // have grown or shrunk meanwhile.
    entry.size = count;
    media::make_media_thumbnail(item, folder_id);
    return std::move(entry);
}

// Takes the last component that counts: "/a/b.png/" gives "b.png". Paths that end in no usable
// name, such as "/", "/a/.." or an empty one, give "upload".
std::string import_file_name(std::string_view path) {
    const fs::path p{std::string(path)};
    std::optional<fs::path> last;
    for (const auto& c : p) {
        if (c.empty() || c == ".") continue;
        last = c;
    }
    if (!last || *last == ".." || *last == "/" || last->native() == p.root_name().native()) return "upload";
    return vantry_host::backup::to_valid_utf8(last->native());
}

// Shared by both import commands; a scope without a folder id means the index. The grant is
// checked before the file system is touched, and the file is opened before the space check, which
// needs its size.
std::expected<std::string, std::string> import_media_file(ServerState& state, const ImportScope& scope,
                                                          const std::string& file_path) {
    vlog::info(kTarget, "import_media request scope={} file_path={}", scope.describe(), file_path);
    auto served = state.host->served.current();
    if (!served) return std::unexpected(std::string(kHostNotStarted));
    // The page may only name a file the person picked in the file dialog.
    if (!path_grants().take(file_path, PathGrantKind::OpenFile)) {
        return std::unexpected(std::string("Cannot read the file: choose it in the file dialog"));
    }

    const std::string file_name = import_file_name(file_path);
    const std::string content_type(media::media_content_type(file_name));

    // open would stop at the NUL and read another file than the one granted.
    if (file_path.find('\0') != std::string::npos) return std::unexpected("Cannot read the file: " + errno_text(EINVAL));
    // Without blocking on a FIFO's writer: its type is known before any read.
    Fd in(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (in.get() < 0) return std::unexpected("Cannot read the file: " + errno_text(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected("Cannot read the file: " + errno_text(errno));
    // A device or FIFO could feed the copy for ever; a directory fails its
    // first read as the copy goes.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return std::unexpected(std::string("Cannot read the file: not a regular file"));
    }
    // Non-blocking mode was needed for the open alone, so it is cleared before the copy reads. If
    // the flags cannot be read, they stay as they are.
    if (int flags = ::fcntl(in.get(), F_GETFL); flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);

    const std::string src = vantry_host::backup::to_valid_utf8(file_path);
    auto failed = [&](const MediaImportError& e) {
        vlog::error(kTarget, "import_media failed src={} err={}", src, e.text());
        return std::unexpected(e.text());
    };
    // A directory's own size says nothing about the copy, so it counts as 0 here and the first
    // read reports the error.
    const std::uint64_t size = S_ISREG(st.st_mode) ? std::uint64_t(st.st_size) : 0;
    if (!has_free_space(served->office_dir, size)) return failed({MediaImportError::Kind::DiskFull, {}});

    const int fd = in.get();
    // Repeats a read that a signal interrupted, so that it does not end the import. The descriptor
    // still belongs to the local above, which must outlive this callback.
    ByteSource source = [fd](char* buf, std::size_t n) -> std::expected<std::size_t, int> {
        for (;;) {
            ssize_t r = ::read(fd, buf, n);
            if (r >= 0) return std::size_t(r);
            if (errno != EINTR) return std::unexpected(errno);
        }
    };
    auto stored = store_media(source, served->office_dir, scope.folder_id, file_name, content_type, std::nullopt);
    if (!stored) return failed(stored.error());
    return media::media_entry_json(*stored);
}

std::expected<std::string, std::string> import_media(ServerState& state, const std::string& folder_id,
                                                     const std::string& file_path) {
    // Checked before the id goes any further, as store_media passes it on to place the new file.
    if (!office::is_valid_id(folder_id)) return std::unexpected(std::string("No case file has that id."));
    return import_media_file(state, ImportScope{folder_id}, file_path);
}

std::expected<std::string, std::string> import_index_media(ServerState& state, const std::string& file_path) {
    return import_media_file(state, ImportScope{}, file_path);
}

}  // namespace app_lib
