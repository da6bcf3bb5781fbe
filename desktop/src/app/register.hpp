// The office register offices.json: loading (a file that does not parse is
// moved aside), recording an opening, and writing it in its fixed form.
#pragma once

#include "server_state.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace app_lib {

using vantry_host::office::OfficeEntry;
using vantry_host::office::OfficeRegister;

inline constexpr std::string_view kRegisterLogTarget = "vantry_host::office";

// Version 1, no last opened id, no offices.
OfficeRegister empty_office_register();

struct RegisterLoad {
    OfficeRegister office_register;
    // The file is there but could not be read, ended early or could not be
    // moved aside: it still holds what may be the person's list, so it must
    // not be written over.
    bool damaged = false;
};

RegisterLoad load_office_register_checked(const std::filesystem::path& register_path);
OfficeRegister load_office_register(const std::filesystem::path& register_path);

// offices.json -> offices.json.bad
std::filesystem::path register_quarantine_path(const std::filesystem::path& register_path);

// The entry with this id, or none; valid while the register is unchanged.
const OfficeEntry* find_register_entry(const OfficeRegister& office_register, std::string_view id);
void upsert_register_entry(OfficeRegister& office_register, std::string_view id, const std::filesystem::path& dir);

// The written form; "path contains invalid UTF-8 characters" for a path that
// is no UTF-8.
std::expected<std::string, std::string> render_office_register(const OfficeRegister& office_register);

// Writes to the app paths' register path.
std::expected<void, std::string> write_office_register(ServerState& state, const OfficeRegister& office_register);

// One load-change-write under the process's register lock, so concurrent
// users never lose each other's change. A damaged file is moved aside
// before it would be replaced.
std::expected<void, std::string> update_office_register(ServerState& state,
                                                        const std::function<void(OfficeRegister&)>& change);

}  // namespace app_lib
