#include "export/stem.hpp"

#include "export/text.hpp"

#include <array>
#include <set>

namespace vantry_host::backup {
namespace {

bool replaced_in_stem(char32_t c) {
    switch (c) {
        case U'"': case U'*': case U'/': case U':': case U'<':
        case U'>': case U'?': case U'\\': case U'|':
            return true;
        default:
            return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    }
}

bool is_reserved_device(std::string_view stem) {
    std::string head(stem.substr(0, stem.find('.')));
    for (char& ch : head) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
    for (std::string_view r : kPlain) {
        if (head == r) return true;
    }
    if (head.size() == 4 && (head.starts_with("com") || head.starts_with("lpt")) && head[3] >= '1' &&
        head[3] <= '9') {
        return true;
    }
    return false;
}

}  // namespace

std::string safe_file_stem(std::string_view title, std::string_view fallback) {
    std::string_view kept = first_code_points(trim_unicode(title), 64);
    // 64 characters of up to 4 bytes can pass the file system's limit: cut on a
    // character boundary before the trailing clean-up, so the cut cannot leave
    // a trailing dot or blank behind.
    kept = cut_at_boundary(kept, kMaxStemBytes - 1);
    std::string out;
    out.reserve(kept.size());
    std::size_t pos = 0;
    while (pos < kept.size()) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(kept, pos);
        if (replaced_in_stem(c) || (c == 0xFFFD && pos - start == 1)) {
            out.push_back('_');  // a byte that is not UTF-8 becomes "_" as well
        } else {
            out.append(kept.substr(start, pos - start));
        }
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (out.empty()) return std::string(fallback);
    if (is_reserved_device(out)) out.push_back('_');
    return out;
}

std::vector<std::string> assign_case_file_stems(const std::vector<StemInput>& case_files) {
    std::set<std::string> taken = {"index.md", "index.json", "index-media"};
    std::vector<std::string> stems;
    stems.reserve(case_files.size());
    for (const StemInput& cf : case_files) {
        std::string stem = safe_file_stem(cf.name, cf.id);
        std::string lower = unicode_lower(stem);
        if (taken.contains(lower)) {
            const std::string suffix = " (" + std::string(cf.id) + ")";
            const std::size_t len = code_point_count(suffix);
            stem = safe_file_stem(std::string(first_code_points(stem, len < 64 ? 64 - len : 0)) + suffix, cf.id);
            lower = unicode_lower(stem);
            // The id suffix can itself meet an earlier stem ("Plan (b2)" listed
            // before a second "Plan" with the id b2), so the final name is tested
            // too and numbered until it is free.
            const std::string first = stem;
            for (unsigned n = 2; taken.contains(lower); ++n) {
                const std::string counter = " (" + std::to_string(n) + ")";
                stem = safe_file_stem(
                    std::string(first_code_points(first, 64 - code_point_count(counter))) + counter, cf.id);
                lower = unicode_lower(stem);
            }
        }
        taken.insert(lower);
        stems.push_back(std::move(stem));
    }
    return stems;
}

}  // namespace vantry_host::backup
