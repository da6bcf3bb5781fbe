// ydoc: apply update files to one document, then print or write what it holds.
#include <crdt/doc.hpp>
#include <crdt/encoding.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Status 2 means a wrong command line; failed reads, writes and malformed data give 1. The text
// goes to the error stream so that standard output holds results alone.
int usage() {
  std::cerr << "usage: ydoc json [--root NAME:KIND]... FILE...\n"
               "       ydoc state-vector FILE...\n"
               "       ydoc encode OUT FILE...\n"
               "       ydoc diff SV_HEX OUT FILE...\n"
               "KIND is map, array, text or xml\n";
  return 2;
}

// Replaces what out held. An empty file counts as read and gives no bytes, leaving it to the
// update decoder to judge them.
bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Replaces an existing file, so callers get their bytes ready before calling.
bool write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// Applies the files in order and stops at the first that fails. Earlier files stay applied to doc
// by then, so callers must give up rather than print a partial document. With no files it succeeds
// and doc stays empty.
bool load(crdt::Doc& doc, const std::vector<std::string>& files) {
  for (auto& f : files) {
    std::vector<uint8_t> bytes;
    if (!read_file(f, bytes)) {
      std::cerr << "ydoc: cannot read " << f << "\n";
      return false;
    }
    auto r = doc.apply_update(bytes);
    if (!r) {
      std::cerr << "ydoc: " << f << ": malformed update: " << r.error().message << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string cmd = args[0];
  // Client id 0 like a document that never edits: it only receives.
  crdt::Doc doc(0);
  if (cmd == "json") {
    // A vector, not a map, so the output lists roots in the order they were asked for.
    std::vector<std::pair<std::string, std::string>> roots;
    std::vector<std::string> files;
    // Options and files may be mixed in any order, since both are collected before anything is
    // loaded.
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--root") {
        if (i + 1 >= args.size()) return usage();
        // Steps over the value too, or the next round would take it for a file name.
        const std::string& spec = args[++i];
        // Splits at the last colon because root names may hold colons: note:a:b:text gives the
        // name note:a:b and the kind text.
        auto colon = spec.rfind(':');
        if (colon == std::string::npos) return usage();
        std::string kind = spec.substr(colon + 1);
        // The branches below rely on this check: their final else takes whatever is left to be
        // xml. A new kind has to be added in both places.
        if (kind != "map" && kind != "array" && kind != "text" && kind != "xml") return usage();
        roots.emplace_back(spec.substr(0, colon), kind);
      } else {
        files.push_back(args[i]);
      }
    }
    // Roots are read after all files are in, so the order of files and --root options does not
    // matter.
    if (!load(doc, files)) return 1;
    crdt::AnyObject out;
    for (auto& [name, kind] : roots) {
      crdt::Any v;
      if (kind == "map") {
        auto m = doc.get_map(name);
        // If the getter gives nothing, the root still appears in the output, as {}, [] or ""
        // according to its kind.
        v = m ? m->to_json() : crdt::Any(crdt::AnyObject{});
      } else if (kind == "array") {
        auto a = doc.get_array(name);
        v = a ? a->to_json() : crdt::Any(crdt::AnyArray{});
      } else if (kind == "text") {
        auto t = doc.get_text(name);
        v = crdt::Any(t ? t->to_string() : std::string());
      } else {
        auto x = doc.get_xml_fragment(name);
        v = crdt::Any(x ? x->to_string() : std::string());
      }
      crdt::object_set(out, name, std::move(v));
    }
    std::cout << crdt::to_json_string(crdt::Any(std::move(out))) << "\n";
    return 0;
  }
  if (cmd == "state-vector") {
    if (!load(doc, std::vector<std::string>(args.begin() + 1, args.end()))) return 1;
    std::cout << crdt::to_hex(doc.encode_state_vector()) << "\n";
    return 0;
  }
  if (cmd == "encode") {
    // This check also keeps begin() + 2 below within the vector. An encode with no input files is
    // allowed and writes an empty document's update.
    if (args.size() < 2) return usage();
    if (!load(doc, std::vector<std::string>(args.begin() + 2, args.end()))) return 1;
    // OUT is opened after all inputs have loaded, so a bad input leaves an existing file
    // untouched. OUT may for the same reason also be one of the inputs.
    if (!write_file(args[1], doc.encode_state_as_update())) {
      std::cerr << "ydoc: cannot write " << args[1] << "\n";
      return 1;
    }
    return 0;
  }
  if (cmd == "diff") {
    if (args.size() < 3) return usage();
    // Checks just the hex digits, before any file is read. Text such as 05 passes here and fails
    // later in try_encode_state_as_update(), as a state vector that ends too soon.
    auto sv = crdt::from_hex(args[1]);
    if (!sv) {
      std::cerr << "ydoc: bad state vector: " << sv.error().message << "\n";
      return 1;
    }
    if (!load(doc, std::vector<std::string>(args.begin() + 3, args.end()))) return 1;
    auto diff = doc.try_encode_state_as_update(*sv);
    if (!diff) {
      std::cerr << "ydoc: bad state vector: " << diff.error().message << "\n";
      return 1;
    }
    if (!write_file(args[2], *diff)) {
      std::cerr << "ydoc: cannot write " << args[2] << "\n";
      return 1;
    }
    return 0;
  }
  return usage();
}
