/*
 * Finds the desktop app's data directory under the user's home and parses the office register
 * stored there. A lookup runs from home_dir through desktop_data_dir to read_office_register,
 * which reads the file and passes its bytes to parse_office_register. The parsers return detailed
 * errors, but the lookup drops them and leaves the register empty. Nothing is cached, so each
 * lookup reads the environment and the file again.
 */
#include "office/vantry_data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "office/fsx.hpp"

namespace vantry_host::office {
namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no fixed limit. Starting from 16384 and doubling on ERANGE,
    // the eighth and last attempt uses 2097152 bytes.
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 16384;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string buf(size, '\0');
        struct passwd pw {};
        struct passwd* result = nullptr;
        int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
        if (rc == ERANGE) {
            size *= 2;
            continue;
        }
        // A return code of 0 with a null result means the user has no entry, which is not an error
        // for getpwuid_r.
        if (rc != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        // pw_dir points into buf, so the path must copy the text before buf goes out of scope.
        return fs::path(result->pw_dir);
    }
    return std::nullopt;
}

fs::path desktop_data_dir_of(const fs::path& home) {
    return home / "Library/Application Support" / kDesktopAppId;
}

std::optional<fs::path> desktop_data_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return desktop_data_dir_of(*home);
}

RegisterLookup read_desktop_register(std::optional<fs::path> given_office) {
    return read_office_register(std::move(given_office), desktop_data_dir());
}

// The two inputs come back in the result whatever happens, so a caller can still see which
// directory was used. A given office wins even if its path is empty, because only its presence is
// tested.
RegisterLookup read_office_register(std::optional<fs::path> given_office, std::optional<fs::path> data_dir) {
    RegisterLookup lookup{std::move(given_office), std::move(data_dir), std::nullopt};
    if (lookup.given_office || !lookup.data_dir) return lookup;
    auto bytes = read_file(*lookup.data_dir / kRegisterFile);
    if (!bytes) return lookup;
    auto reg = parse_office_register(*bytes);
    if (reg) lookup.office_register = std::move(*reg);
    return lookup;
}

json::JsonResult<OfficeEntry> read_office_entry(json::JsonReader& r) {
    static constexpr std::array<std::string_view, 3> kFields = {"id", "path", "lastOpenedAt"};
    OfficeEntry e;
    // All three mask bits are set: an entry without id, path or lastOpenedAt is an error.
    auto seen = json::read_record(r, "struct OfficeEntry", kFields, 0b111, 3, [&](std::size_t i) -> json::JsonResult<void> {
        if (i == 2) {
            auto v = r.read_u64();
            if (!v) return std::unexpected(v.error());
            e.last_opened_at = *v;
            return {};
        }
        auto v = r.read_string();
        if (!v) return std::unexpected(v.error());
        if (i == 0) {
            e.id = std::move(*v);
        } else {
            e.path = fs::path(std::move(*v));
        }
        return {};
    });
    if (!seen) return std::unexpected(seen.error());
    return e;
}

// One bad entry fails the whole list, and with it the register; entries already read are not kept.
// An empty array is valid and gives an empty vector.
json::JsonResult<std::vector<OfficeEntry>> read_office_entries(json::JsonReader& r) {
    auto t = r.peek();
    if (!t) return std::unexpected(t.error());
    if (*t != json::Type::Array) return std::unexpected(r.invalid_type("a sequence"));
    if (auto b = r.begin_array(); !b) return std::unexpected(b.error());
    std::vector<OfficeEntry> out;
    for (;;) {
        auto more = r.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto e = read_office_entry(r);
        if (!e) return std::unexpected(e.error());
        out.push_back(std::move(*e));
    }
    return out;
}

// Checks form, not meaning: any 32-bit version is accepted, and last_opened_id may name an id that
// no entry in offices has.
json::JsonResult<OfficeRegister> parse_office_register(std::string_view bytes) {
    static constexpr std::array<std::string_view, 3> kFields = {"version", "lastOpenedId", "offices"};
    json::JsonReader r(bytes);
    OfficeRegister reg;
    // Mask 0b101 requires version (bit 0) and offices (bit 2). lastOpenedId may be missing or
    // null, and both leave it empty.
    auto seen = json::read_record(r, "struct OfficeRegister", kFields, 0b101, 3, [&](std::size_t i) -> json::JsonResult<void> {
        switch (i) {
            case 0: {
                auto v = r.read_u32();
                if (!v) return std::unexpected(v.error());
                reg.version = *v;
                return {};
            }
            case 1: {
                auto t = r.peek();
                if (!t) return std::unexpected(t.error());
                if (*t == json::Type::Null) {
                    reg.last_opened_id.reset();
                    return r.read_null();
                }
                auto v = r.read_string();
                if (!v) return std::unexpected(v.error());
                reg.last_opened_id = std::move(*v);
                return {};
            }
            default: {
                auto v = read_office_entries(r);
                if (!v) return std::unexpected(v.error());
                reg.offices = std::move(*v);
                return {};
            }
        }
    });
    if (!seen) return std::unexpected(seen.error());
    if (auto f = r.finish(); !f) return std::unexpected(f.error());
    return reg;
}

}  // namespace vantry_host::office
