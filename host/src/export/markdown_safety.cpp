// Keeping one card's text inside its own place in the Markdown file: a
// single-line field loses its line breaks, and a free body that leaves a
// fenced code block or a raw HTML block open gets that block closed, so the
// sections after it still read as Markdown.
#include "export/markdown.hpp"

#include <cstring>
#include <optional>
#include <vector>

namespace vantry_host::backup {
namespace {

// The length of the line break at `i`, or 0: CR, LF, CRLF, U+2028, U+2029.
std::size_t break_at(std::string_view s, std::size_t i) {
    const char c = s[i];
    if (c == '\n') return 1;
    if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        return 3;
    }
    return 0;
}

bool may_break(std::string_view s) {
    for (const char c : s) {
        if (c == '\n' || c == '\r' || c == '\xE2') return true;
    }
    return false;
}

// ---------------------------------------------------------------- blocks

struct Line {
    std::size_t indent = 0;  // columns of leading blanks, tabs to the next stop of 4
    std::string_view rest;   // the line after them
};

Line split_indent(std::string_view line, std::size_t from_col = 0) {
    Line l;
    std::size_t col = from_col;
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
        col = line[i] == '\t' ? (col / 4 + 1) * 4 : col + 1;
        ++i;
    }
    l.indent = col - from_col;
    l.rest = line.substr(i);
    return l;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != prefix[i]) return false;
    }
    return true;
}

bool contains_nocase(std::string_view s, std::string_view needle) {
    for (std::size_t i = 0; i + needle.size() <= s.size(); ++i) {
        if (starts_with_nocase(s.substr(i), needle)) return true;
    }
    return false;
}

struct Fence {
    char c = 0;
    std::size_t len = 0;
};

std::optional<Fence> fence_opener(std::string_view rest) {
    if (rest.empty() || (rest[0] != '`' && rest[0] != '~')) return std::nullopt;
    std::size_t n = 0;
    while (n < rest.size() && rest[n] == rest[0]) ++n;
    if (n < 3) return std::nullopt;
    if (rest[0] == '`' && rest.substr(n).find('`') != std::string_view::npos) return std::nullopt;
    return Fence{rest[0], n};
}

bool fence_closer(std::string_view line, const Fence& f) {
    const Line l = split_indent(line);
    if (l.indent > 3) return false;
    std::size_t n = 0;
    while (n < l.rest.size() && l.rest[n] == f.c) ++n;
    return n >= f.len && blank(l.rest.substr(n));
}

// The raw HTML blocks that a blank line does not end: their end marker.
struct HtmlKind {
    std::string_view end;  // one of the markers that ends it
    std::string_view closer;
};

std::optional<HtmlKind> html_opener(std::string_view rest) {
    if (rest.empty() || rest[0] != '<') return std::nullopt;
    for (const std::string_view tag : {"pre", "script", "style", "textarea"}) {
        if (!starts_with_nocase(rest.substr(1), tag)) continue;
        const std::string_view after = rest.substr(1 + tag.size());
        if (after.empty() || after[0] == ' ' || after[0] == '\t' || after[0] == '>') {
            return HtmlKind{tag, tag};  // "</" tag ">"; the closer is built by the caller
        }
    }
    if (rest.starts_with("<!--")) return HtmlKind{"-->", "-->"};
    if (rest.starts_with("<?")) return HtmlKind{"?>", "?>"};
    if (rest.starts_with("<![CDATA[")) return HtmlKind{"]]>", "]]>"};
    if (rest.size() > 2 && rest[1] == '!' &&
        ((rest[2] >= 'A' && rest[2] <= 'Z') || (rest[2] >= 'a' && rest[2] <= 'z'))) {
        return HtmlKind{">", ">"};
    }
    return std::nullopt;
}

bool html_ends(std::string_view line, const HtmlKind& k) {
    if (k.end == "pre" || k.end == "script" || k.end == "style" || k.end == "textarea") {
        return contains_nocase(line, "</pre>") || contains_nocase(line, "</script>") ||
               contains_nocase(line, "</style>") || contains_nocase(line, "</textarea>");
    }
    return line.find(k.end) != std::string_view::npos;
}

bool thematic_break(std::string_view rest) {
    if (rest.empty() || (rest[0] != '-' && rest[0] != '*' && rest[0] != '_')) return false;
    std::size_t n = 0;
    for (const char c : rest) {
        if (c == rest[0]) ++n;
        else if (c != ' ' && c != '\t') return false;
    }
    return n >= 3;
}

// The width of a list marker at the start of `rest` with its following blank, or 0.
std::size_t list_marker(std::string_view rest) {
    std::size_t n = 0;
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '+' || rest[0] == '*')) {
        n = 1;
    } else {
        while (n < rest.size() && n < 9 && rest[n] >= '0' && rest[n] <= '9') ++n;
        if (n == 0 || n >= rest.size() || (rest[n] != '.' && rest[n] != ')')) return 0;
        ++n;
    }
    if (n < rest.size() && rest[n] != ' ' && rest[n] != '\t') return 0;
    return n;
}

// Where a block may begin, a line that is not paragraph text.
bool starts_block(std::string_view rest) {
    return fence_opener(rest) || html_opener(rest) || thematic_break(rest) || list_marker(rest) != 0 ||
           rest.starts_with('#') || rest.starts_with('>');
}

// Follows the body line by line, as far as it takes to know which block is
// open at its end: list items (by the column of their content), a fenced
// code block or a raw HTML block, and whether the last line was paragraph
// text (which lets an unindented line continue an item's paragraph).
class BlockScan {
public:
    void line(std::string_view text) {
        if (fence_) {
            if (closes_items(text)) {
                drop_items(text);
            } else {
                if (fence_closer(strip_items(text), *fence_)) fence_.reset();
                return;
            }
        }
        if (html_) {
            if (closes_items(text)) {
                drop_items(text);
            } else {
                if (html_ends(text, *html_)) html_.reset();
                return;
            }
        }
        if (blank(text)) {
            paragraph_ = false;
            return;
        }
        const Line l = split_indent(text);
        if (!items_.empty() && l.indent < items_.back()) {
            // An unindented paragraph line continues the item's paragraph.
            if (paragraph_ && !starts_block(l.rest)) return;
            while (!items_.empty() && l.indent < items_.back()) items_.pop_back();
        }
        const std::size_t base = items_.empty() ? 0 : items_.back();
        open_blocks(text, l.indent, base);
    }

    // What closes the block left open at the top level, with its line break.
    std::string closer() const {
        if (owner_ != 0) return {};  // an item's block ends with the item
        if (fence_) return "\n" + std::string(fence_->len, fence_->c);
        if (html_) {
            const std::string_view end = html_->closer;
            if (end == "pre" || end == "script" || end == "style" || end == "textarea") {
                return "\n</" + std::string(end) + ">";
            }
            return "\n" + std::string(end);
        }
        return {};
    }

private:
    bool closes_items(std::string_view text) const {
        if (items_.empty() || blank(text)) return false;
        return split_indent(text).indent < items_.back();
    }
    void drop_items(std::string_view text) {
        const std::size_t indent = split_indent(text).indent;
        while (!items_.empty() && indent < items_.back()) items_.pop_back();
        if (owner_ > items_.size()) {
            fence_.reset();
            html_.reset();
        }
    }
    // The line as its innermost item's content sees it.
    std::string_view strip_items(std::string_view text) const {
        if (items_.empty()) return text;
        std::size_t col = 0;
        std::size_t i = 0;
        while (i < text.size() && col < items_.back() && (text[i] == ' ' || text[i] == '\t')) {
            col = text[i] == '\t' ? (col / 4 + 1) * 4 : col + 1;
            ++i;
        }
        return text.substr(i);
    }

    void open_blocks(std::string_view text, std::size_t indent, std::size_t base) {
        std::string_view rest = split_indent(text).rest;
        std::size_t col = indent;
        for (;;) {
            if (col >= base + 4) return;  // indented code, or text under a paragraph
            if (const auto f = fence_opener(rest)) {
                fence_ = *f;
                owner_ = items_.size();
                paragraph_ = false;
                return;
            }
            if (const auto h = html_opener(rest)) {
                owner_ = items_.size();
                paragraph_ = false;
                if (!html_ends(rest, *h)) html_ = *h;
                return;
            }
            if (thematic_break(rest) || rest.starts_with('#')) {
                paragraph_ = false;
                return;
            }
            if (rest.starts_with('>')) {  // a quote's blocks end with the quote
                paragraph_ = true;
                return;
            }
            const std::size_t marker = list_marker(rest);
            if (marker == 0) {
                paragraph_ = true;
                return;
            }
            const Line after = split_indent(rest.substr(marker), col + marker);
            std::size_t content = col + marker + 1;
            if (!after.rest.empty() && after.indent >= 1 && after.indent <= 4) content = col + marker + after.indent;
            items_.push_back(content);
            base = content;
            col = after.rest.empty() ? content : col + marker + after.indent;
            rest = after.rest;
            if (rest.empty()) {
                paragraph_ = false;
                return;
            }
        }
    }

    std::vector<std::size_t> items_;  // content column of each open list item
    std::optional<Fence> fence_;
    std::optional<HtmlKind> html_;
    std::size_t owner_ = 0;  // how many items hold the open fence or HTML block
    bool paragraph_ = false;
};

}  // namespace

void append_one_line(std::string& out, std::string_view s) {
    if (!may_break(s)) {
        out += s;
        return;
    }
    std::size_t i = 0;
    while (i < s.size()) {
        if (const std::size_t n = break_at(s, i); n != 0) {
            out += ' ';
            i += n;
        } else {
            out += s[i++];
        }
    }
}

std::string one_line_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_one_line(out, s);
    return out;
}

std::string block_closer(std::string_view body) {
    if (body.find_first_of("`~<") == std::string_view::npos) return {};
    BlockScan scan;
    std::size_t pos = 0;
    while (pos <= body.size()) {
        std::size_t end = body.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = body.size();
        scan.line(body.substr(pos, end - pos));
        if (end == body.size()) break;
        pos = end + (body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n' ? 2 : 1);
    }
    return scan.closer();
}

}  // namespace vantry_host::backup
