// Helpers of the whole-office export tests: fixtures, offices and running
// a task to its end from the test thread.
#pragma once

#include "export/export.hpp"
#include "office/folder.hpp"
#include "async/task.hpp"
#include "test_support.hpp"

#include <optional>

namespace export_test {

// Because __FILE__ is expanded in this header, the result is this header's own directory,
// whichever test includes it; a relative compile path stays relative to the working directory.
inline fs::path here() { return fs::path(__FILE__).parent_path(); }

inline std::vector<std::uint8_t> fixture(const std::string& name) {
    const std::string bytes = read_file(here() / "fixtures" / name);
    return {bytes.begin(), bytes.end()};
}

// Runs a task on the runtime and waits for it.
template <typename T>
T run(vantry_host::Runtime& rt, vantry_host::Task<T> task) {
    // The optional lets T go without a default constructor: it is filled only when the task
    // delivers its result.
    std::optional<T> out;
    vantry_host::Event done;
    // The lambda captures nothing. Its arguments go into the coroutine frame, which outlives the
    // lambda object, while o and d refer to locals that stay alive because this thread blocks
    // below.
    vantry_host::spawn_task(rt.executor(), [](vantry_host::Task<T> t, std::optional<T>& o,
                                              vantry_host::Event& d) -> vantry_host::Task<void> {
        // The result must be in place before the event is set, since the waiting thread reads it
        // straight after waking.
        o.emplace(co_await std::move(t));
        d.set();
    }(std::move(task), out, done));
    done.wait_blocking();
    return std::move(*out);
}

inline vantry_host::office::Folder folder(std::string id, std::string name, std::uint64_t created) {
    return {std::move(id), std::move(name), "#f5d76e", created, false, false};
}

inline void write_folders(const fs::path& office_dir, const std::vector<vantry_host::office::Folder>& folders) {
    write_file(office_dir / "folders.json", vantry_host::office::render_folders_pretty(folders));
}

inline vantry_host::backup::ExportOffice make_office(const fs::path& dir, std::string id = "o1fixture",
                                                     std::string name = "Fixture office") {
    vantry_host::office::OfficeManifest m;
    // Copied, not moved: id is used again below, so that the office and its manifest carry the
    // same one.
    m.id = id;
    m.name = name;
    return {dir, id, std::make_shared<vantry_host::office::SharedOfficeManifest>(m)};
}

}  // namespace export_test
