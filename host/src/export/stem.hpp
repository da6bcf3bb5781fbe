// File-name stems made from what people typed (case-file and office names).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantry_host::backup {

// The longest stem in bytes: one file-name component of 255 bytes must still
// hold the stem and the longest extension the export adds (".json").
inline constexpr std::size_t kMaxStemBytes = 250;

// A stem usable as one file-name component, or `fallback` when nothing of the
// title is left. Never holds a path separator and never fails.
std::string safe_file_stem(std::string_view title, std::string_view fallback);

struct StemInput {
    std::string_view name;
    std::string_view id;
};

// One stem per case file, in list order, distinct from each other and from the
// export root's own entries under lower-case comparison.
std::vector<std::string> assign_case_file_stems(const std::vector<StemInput>& case_files);

}  // namespace vantry_host::backup
