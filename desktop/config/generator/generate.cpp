// Build-time generator of the desktop program's compiled-in configuration.
//
//   vantry-desktop-gen assets <site dir> <out dir> <blob symbol>
//     writes assets.bin (every distinct Brotli stream once), assets.S (pulls
//     the blob in with .incbin) and assets_index.cpp (the tables).
//   vantry-desktop-gen config <app.json> <capabilities.json> <out.cpp>
//     writes the application constants and the window's permissions.
//
// Outputs are rewritten only when their bytes change, so a rebuild of the
// front-end with the same files recompiles nothing.
#include "../script_scan.hpp"
#include "../siphash.hpp"
#include "../stored_stream.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace vantry_desktop::config;

namespace {

[[noreturn]] void die(const std::string& message) {
    std::cerr << "vantry-desktop-gen: " << message << "\n";
    std::exit(1);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) die("cannot read " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_if_changed(const fs::path& p, const std::string& bytes) {
    std::error_code ec;
    if (fs::exists(p, ec)) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        if (ss.str() == bytes) return;
    }
    fs::path tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        if (!out) die("cannot write " + tmp.string());
    }
    fs::rename(tmp, p, ec);
    if (ec) die("cannot write " + p.string() + ": " + ec.message());
}

// Quality 11 with literal context modelling off: the large scripts and the
// manual decode a fifth to a third faster for under 1% more bytes.
std::string brotli(const std::string& in) {
    BrotliEncoderState* enc = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (!enc) die("brotli failed");
    BrotliEncoderSetParameter(enc, BROTLI_PARAM_QUALITY, 11);
    BrotliEncoderSetParameter(enc, BROTLI_PARAM_LGWIN, BROTLI_DEFAULT_WINDOW);
    BrotliEncoderSetParameter(enc, BROTLI_PARAM_DISABLE_LITERAL_CONTEXT_MODELING, 1);
    BrotliEncoderSetParameter(enc, BROTLI_PARAM_SIZE_HINT, std::uint32_t(std::min<std::size_t>(in.size(), 1u << 30)));
    std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
    std::size_t in_left = in.size(), out_left = out.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
    auto* next_out = reinterpret_cast<uint8_t*>(out.data());
    const bool ok = BrotliEncoderCompressStream(enc, BROTLI_OPERATION_FINISH, &in_left, &next_in, &out_left,
                                                &next_out, nullptr) &&
                    BrotliEncoderIsFinished(enc);
    BrotliEncoderDestroyInstance(enc);
    if (!ok) die("brotli failed");
    out.resize(out.size() - out_left);
    return out;
}

// A file is stored when that costs at most an eighth more than compressing it
// (images, fonts, a PDF of compressed streams): the few bytes saved are not
// worth decoding at every lookup.
std::string stream_for(const std::string& in) {
    std::string stream = brotli(in);
    if (std::string stored = brotli_stored_stream(in); stored.size() <= stream.size() + stream.size() / 8) {
        stream = std::move(stored);
    }
    // Every stream is checked to give the file back before it is embedded.
    std::string back(in.size(), '\0');
    std::size_t n = back.size();
    char none = 0;
    if (BrotliDecoderDecompress(stream.size(), reinterpret_cast<const uint8_t*>(stream.data()), &n,
                                reinterpret_cast<uint8_t*>(back.empty() ? &none : back.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        n != in.size() || back != in) {
        die("a Brotli stream does not give its file back");
    }
    return stream;
}

std::string csp_sha256(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr)) die("sha256 failed");
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, int(len));
    b64.resize(std::size_t(n));
    return "'sha256-" + b64 + "'";
}

// A C++ literal for any bytes: octal escapes never run into what follows.
std::string cpp_string(std::string_view s) {
    std::string out = "std::string_view{\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f || c == '?') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    out += "\", " + std::to_string(s.size()) + "}";
    return out;
}

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

struct Phf {
    std::uint64_t seed = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
    std::vector<std::size_t> slot_of;  // key index -> slot
};

// Compress-hash-displace: buckets of about five keys, the biggest placed first.
Phf build_phf(const std::vector<std::string>& keys) {
    const std::size_t n = keys.size();
    Phf phf;
    if (n == 0) return phf;
    const std::size_t buckets = (n + 4) / 5;
    std::uint64_t rng = 0x5eed0f7a17e5ULL;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::uint64_t seed = splitmix64(rng);
        std::vector<KeyHashes> hashes;
        for (const auto& k : keys) hashes.push_back(key_hashes(seed, k));
        std::vector<std::vector<std::size_t>> bucket(buckets);
        for (std::size_t i = 0; i < n; ++i) bucket[hashes[i].g % buckets].push_back(i);
        std::vector<std::size_t> order(buckets);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return bucket[a].size() > bucket[b].size(); });
        std::vector<std::pair<std::uint32_t, std::uint32_t>> disp(buckets, {0, 0});
        std::vector<bool> taken(n, false);
        std::vector<std::size_t> slot_of(n, 0);
        bool ok = true;
        for (std::size_t b : order) {
            const auto& members = bucket[b];
            if (members.empty()) continue;
            bool placed = false;
            std::vector<std::size_t> slots(members.size());
            for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
                for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                    bool fits = true;
                    for (std::size_t m = 0; m < members.size() && fits; ++m) {
                        std::size_t s = displaced_slot(hashes[members[m]], d1, d2, std::uint32_t(n));
                        if (taken[s]) fits = false;
                        for (std::size_t e = 0; e < m && fits; ++e) fits = slots[e] != s;
                        slots[m] = s;
                    }
                    if (!fits) continue;
                    for (std::size_t m = 0; m < members.size(); ++m) {
                        taken[slots[m]] = true;
                        slot_of[members[m]] = slots[m];
                    }
                    disp[b] = {d1, d2};
                    placed = true;
                }
            }
            if (!placed) {
                ok = false;
                break;
            }
        }
        if (!ok) continue;
        phf.seed = seed;
        phf.displacements = std::move(disp);
        phf.slot_of = std::move(slot_of);
        return phf;
    }
    die("no perfect hash found");
}

std::string displacement_array(const std::string& name, const Phf& phf) {
    std::string out = "constexpr Displacement " + name + "[] = {";
    for (auto [d1, d2] : phf.displacements) out += "{" + std::to_string(d1) + "u, " + std::to_string(d2) + "u}, ";
    if (phf.displacements.empty()) out += "{0u, 0u}";
    out += "};\n";
    return out;
}

std::string span_of(const std::string& array, std::size_t n) {
    if (n == 0) return "{}";
    return "std::span(" + array + ")";
}

struct SiteFile {
    std::string key;
    std::string bytes;
    std::string stream;
};

int generate_assets(const fs::path& site, const fs::path& out_dir, const std::string& symbol) {
    if (!fs::is_directory(site)) die(site.string() + " is not a directory");
    std::vector<SiteFile> files;
    for (auto it = fs::recursive_directory_iterator(site, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file()) continue;
        std::string key = "/" + fs::relative(it->path(), site).generic_string();
        files.push_back({key, read_file(it->path()), {}});
    }
    std::sort(files.begin(), files.end(), [](const SiteFile& a, const SiteFile& b) { return a.key < b.key; });

    // Quality 11 is slow on the large files: compress on a few threads.
    std::vector<std::future<void>> jobs;
    std::atomic<std::size_t> next{0};
    const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned w = 0; w < workers; ++w) {
        jobs.push_back(std::async(std::launch::async, [&] {
            for (std::size_t i; (i = next++) < files.size();) files[i].stream = stream_for(files[i].bytes);
        }));
    }
    for (auto& j : jobs) j.get();

    std::string blob;
    std::map<std::string, std::size_t> stored;  // stream -> offset
    std::vector<std::size_t> offset(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto [it, fresh] = stored.try_emplace(files[i].stream, blob.size());
        if (fresh) blob += files[i].stream;
        offset[i] = it->second;
    }

    std::vector<std::string> global;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    for (const auto& f : files) {
        if (f.key.ends_with(".js")) global.push_back(csp_sha256(f.bytes));
        if (f.key.ends_with(".html")) {
            std::vector<std::string> hashes;
            for (std::string_view body : inline_script_bodies(f.bytes)) hashes.push_back(csp_sha256(body));
            pages.emplace_back(f.key, std::move(hashes));
        }
    }
    std::sort(global.begin(), global.end());

    std::vector<std::string> keys;
    for (const auto& f : files) keys.push_back(f.key);
    Phf asset_phf = build_phf(keys);
    std::vector<std::string> page_keys;
    for (const auto& p : pages) page_keys.push_back(p.first);
    Phf page_phf = build_phf(page_keys);

    fs::create_directories(out_dir);
    const fs::path bin = fs::absolute(out_dir / "assets.bin");
    write_if_changed(bin, blob);

    std::string s;
    s += "    .section .rodata." + symbol + ",\"a\"\n    .balign 16\n";
    s += "    .globl " + symbol + "\n    .type " + symbol + ", @object\n" + symbol + ":\n";
    s += "    .incbin \"" + bin.string() + "\"\n    .byte 0\n";
    s += "    .size " + symbol + ", .-" + symbol + "\n";
    s += "    .section .note.GNU-stack,\"\",@progbits\n";
    write_if_changed(out_dir / "assets.S", s);

    std::string c;
    c += "// Generated from " + site.string() + " by vantry-desktop-gen; do not edit.\n";
    c += "#include \"embedded_assets.hpp\"\n\n#include <span>\n#include <string_view>\n\n";
    c += "extern \"C\" const unsigned char " + symbol + "[];\n\n";
    c += "namespace vantry_desktop::config {\nnamespace {\n\n";
    c += displacement_array("kAssetDisplacements", asset_phf);
    std::vector<std::size_t> by_slot(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) by_slot[asset_phf.slot_of[i]] = i;
    c += "const AssetEntry kAssets[] = {\n";
    for (std::size_t slot = 0; slot < files.size(); ++slot) {
        std::size_t i = by_slot[slot];
        c += "    {" + cpp_string(files[i].key) + ", " + symbol + " + " + std::to_string(offset[i]) + ", " +
             std::to_string(files[i].stream.size()) + ", " + std::to_string(files[i].bytes.size()) + "},\n";
    }
    if (files.empty()) c += "    {{}, nullptr, 0, 0},\n";
    c += "};\n\n";
    c += "constexpr std::string_view kGlobalHashes[] = {\n";
    for (const auto& h : global) c += "    " + cpp_string(h) + ",\n";
    if (global.empty()) c += "    {},\n";
    c += "};\n\n";
    for (std::size_t p = 0; p < pages.size(); ++p) {
        c += "constexpr std::string_view kPage" + std::to_string(p) + "[] = {";
        for (const auto& h : pages[p].second) c += cpp_string(h) + ", ";
        if (pages[p].second.empty()) c += "{}";
        c += "};\n";
    }
    c += displacement_array("kPageDisplacements", page_phf);
    std::vector<std::size_t> page_by_slot(pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) page_by_slot[page_phf.slot_of[i]] = i;
    c += "const PageHashesEntry kPages[] = {\n";
    for (std::size_t slot = 0; slot < pages.size(); ++slot) {
        std::size_t i = page_by_slot[slot];
        std::string arr = "kPage" + std::to_string(i);
        c += "    {" + cpp_string(pages[i].first) + ", " +
             (pages[i].second.empty() ? std::string("{}") : "std::span<const std::string_view>(" + arr + ")") +
             "},\n";
    }
    if (pages.empty()) c += "    {{}, {}},\n";
    c += "};\n\n}  // namespace\n\n";
    c += "EmbeddedAssets embedded_assets() {\n    EmbeddedAssets a;\n";
    c += "    a.assets.hash = {" + std::to_string(asset_phf.seed) + "ull, " +
         span_of("kAssetDisplacements", asset_phf.displacements.size()) + "};\n";
    c += "    a.assets.entries = std::span(kAssets, " + std::to_string(files.size()) + ");\n";
    c += "    a.global_hashes.hashes = std::span(kGlobalHashes, " + std::to_string(global.size()) + ");\n";
    c += "    a.page_hashes.hash = {" + std::to_string(page_phf.seed) + "ull, " +
         span_of("kPageDisplacements", page_phf.displacements.size()) + "};\n";
    c += "    a.page_hashes.entries = std::span(kPages, " + std::to_string(pages.size()) + ");\n";
    c += "    a.source_dir = " + cpp_string(fs::absolute(site).lexically_normal().string()) + ";\n";
    c += "    return a;\n}\n\n}  // namespace vantry_desktop::config\n";
    write_if_changed(out_dir / "assets_index.cpp", c);

    std::size_t total = 0;
    for (const auto& f : files) total += f.stream.size();
    std::size_t raw = 0;
    for (const auto& f : files) raw += f.bytes.size();
    std::cout << "vantry-desktop-gen: " << files.size() << " files (" << raw << " bytes), " << stored.size() << " streams, " << total
              << " bytes per entry, " << blob.size() << " stored\n";
    return 0;
}

using nlohmann::json;

std::string str_list(const std::string& name, const json& list) {
    std::string out = "constexpr std::string_view " + name + "[] = {";
    for (const auto& v : list) out += cpp_string(v.get<std::string>()) + ", ";
    if (list.empty()) out += "{}";
    out += "};\n";
    return out;
}

int generate_config(const fs::path& app_path, const fs::path& caps_path, const fs::path& out) {
    json app, caps;
    try {
        app = json::parse(read_file(app_path));
        caps = json::parse(read_file(caps_path));
    } catch (const std::exception& e) {
        die(std::string("bad settings: ") + e.what());
    }
    try {
        std::string c = "// Generated from app.json and capabilities.json by vantry-desktop-gen; do not edit.\n";
        c += "#include \"app_config.hpp\"\n\n#include <span>\n\nnamespace vantry_desktop::config {\nnamespace {\n\n";
        const json& w = app.at("window");
        c += "constexpr WindowConfig kWindows[] = {{\n";
        c += "    .label = " + cpp_string(w.at("label").get<std::string>()) + ",\n";
        c += "    .url = " + cpp_string(w.at("url").get<std::string>()) + ",\n";
        c += "    .title = " + cpp_string(w.at("title").get<std::string>()) + ",\n";
        for (auto [key, field] : std::vector<std::pair<const char*, const char*>>{
                 {"width", "width"}, {"height", "height"}, {"minWidth", "min_width"}, {"minHeight", "min_height"}}) {
            c += std::string("    .") + field + " = " + std::to_string(w.at(key).get<int>()) + ",\n";
        }
        c += std::string("    .center = ") + (w.at("center").get<bool>() ? "true" : "false") + ",\n";
        c += "    .title_bar_style = " + cpp_string(w.at("titleBarStyle").get<std::string>()) + ",\n";
        c += std::string("    .hidden_title = ") + (w.at("hiddenTitle").get<bool>() ? "true" : "false") + ",\n";
        c += "}};\n\n";
        c += "constexpr CspDirective kCsp[] = {\n";
        for (const auto& [name, sources] : app.at("security").at("csp").items()) {
            c += "    {" + cpp_string(name) + ", " + cpp_string(sources.get<std::string>()) + "},\n";
        }
        c += "};\n";
        c += str_list("kCspExempt", app.at("security").at("exemptDirectives"));
        const json& b = app.at("bundle");
        c += str_list("kIcons", b.at("icons"));
        c += str_list("kExternalBin", b.at("externalBin"));
        c += "constexpr std::string_view kAuthors[] = {{}};\n\n";

        std::string version = app.at("version").get<std::string>();
        unsigned long long major = 0, minor = 0, patch = 0;
        if (std::sscanf(version.c_str(), "%llu.%llu.%llu", &major, &minor, &patch) != 3) die("bad version " + version);

        // Permissions, sorted by command name so the dispatcher can search them.
        struct Grant {
            std::string command;
            std::optional<std::uint64_t> scope;
        };
        std::vector<Grant> grants;
        for (const auto& [facility, commands] : caps.at("grants").items()) {
            for (const auto& cmd : commands) {
                if (cmd.is_string()) {
                    grants.push_back({facility + ":" + cmd.get<std::string>(), std::nullopt});
                } else {
                    grants.push_back({facility + ":" + cmd.at("command").get<std::string>(),
                                      cmd.at("scope").get<std::uint64_t>()});
                }
            }
        }
        std::sort(grants.begin(), grants.end(), [](const Grant& a, const Grant& x) { return a.command < x.command; });
        const std::string window = caps.at("window").get<std::string>();
        c += "constexpr PermissionGrant kGrants[] = {\n";
        for (const auto& g : grants) {
            c += "    {" + cpp_string(g.command) + ", " + cpp_string(window) + ", true, " +
                 (g.scope ? "std::uint64_t(" + std::to_string(*g.scope) + ")" : std::string("std::nullopt")) + "},\n";
        }
        c += "};\n";
        std::string scopes = "constexpr CommandScope kScopes[] = {\n";
        int n = 0;
        for (const auto& [key, scope] : caps.at("scopes").items()) {
            std::string allow = "kScopeAllow" + std::to_string(n), deny = "kScopeDeny" + std::to_string(n);
            for (auto [arr, list] : {std::pair{allow, scope.at("allow")}, std::pair{deny, scope.at("deny")}}) {
                c += "constexpr ScopeEntry " + arr + "[] = {";
                for (const auto& e : list) c += "{" + cpp_string(e.at("url").get<std::string>()) + "}, ";
                if (list.empty()) c += "{}";
                c += "};\n";
            }
            scopes += "    {" + key + "u, std::span(" + allow + ", " + std::to_string(scope.at("allow").size()) +
                      "), std::span(" + deny + ", " + std::to_string(scope.at("deny").size()) + ")},\n";
            ++n;
        }
        c += scopes + "};\n\n";

        const json& dmg = b.at("dmg");
        const json& pkg = app.at("package");
        c += "const AppConfig kConfig{\n";
        c += "    .product_name = " + cpp_string(app.at("productName").get<std::string>()) + ",\n";
        c += "    .version = " + cpp_string(version) + ",\n";
        c += "    .identifier = " + cpp_string(app.at("identifier").get<std::string>()) + ",\n";
        c += "    .windows = std::span(kWindows),\n    .csp = std::span(kCsp),\n";
        c += "    .csp_exempt = std::span(kCspExempt),\n";
        c += "    .build = {" + cpp_string(app.at("build").at("frontendDist").get<std::string>()) + ",\n";
        c += "#ifndef NDEBUG\n              " + cpp_string(app.at("build").at("devUrl").get<std::string>()) +
             "},\n#else\n              std::nullopt},\n#endif\n";
        c += "    .bundle = {std::span(kIcons), std::span(kExternalBin), " +
             cpp_string(b.at("minimumSystemVersion").get<std::string>()) + ", {";
        for (const char* k : {"windowWidth", "windowHeight", "appX", "appY", "applicationsX", "applicationsY"}) {
            c += std::to_string(dmg.at(k).get<int>()) + ", ";
        }
        c += "}},\n";
        c += "    .package = {" + cpp_string(pkg.at("name").get<std::string>()) + ", {" + std::to_string(major) + ", " +
             std::to_string(minor) + ", " + std::to_string(patch) + "}, " + cpp_string(version) + ", " +
             cpp_string(pkg.at("description").get<std::string>()) + ", " +
             cpp_string(pkg.at("packageName").get<std::string>()) + ", std::span(kAuthors, 0)},\n";
        c += "};\n\nconst PermissionTable kPermissions{std::span(kGrants), std::span(kScopes)};\n\n";
        c += "}  // namespace\n\nconst AppConfig& app_config() { return kConfig; }\n";
        c += "const PermissionTable& permission_table() { return kPermissions; }\n\n";
        c += "}  // namespace vantry_desktop::config\n";
        write_if_changed(out, c);
    } catch (const json::exception& e) {
        die(std::string("bad settings: ") + e.what());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "assets") return generate_assets(args[1], args[2], args[3]);
    if (args.size() == 4 && args[0] == "config") return generate_config(args[1], args[2], args[3]);
    std::cerr << "usage: vantry-desktop-gen assets <site dir> <out dir> <symbol>\n"
                 "       vantry-desktop-gen config <app.json> <capabilities.json> <out.cpp>\n";
    return 2;
}
