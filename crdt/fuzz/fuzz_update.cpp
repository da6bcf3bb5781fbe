// libFuzzer target: decoding and applying v1 updates, and everything that reads the result.
// Built by scripts/fuzz; crdt/tests/fuzz_regressions_test.cpp replays the corpus through it.
#include <crdt/doc.hpp>
#include <crdt/encoding.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#ifndef CRDT_FUZZ_ENTRY
#define CRDT_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif
#ifndef CRDT_FUZZ_CHECK
#define CRDT_FUZZ_CHECK(cond) \
  do {                        \
    if (!(cond)) __builtin_trap(); \
  } while (0)
#endif

namespace fuzz_update {

// Reads every root the way a caller would, so the readers run on whatever the update built.
inline size_t read_all(const crdt::Doc& doc) {
  size_t n = 0;
  for (const auto& name : doc.root_names()) {
    if (auto m = doc.get_map(name)) n += crdt::to_json_string(m->to_json()).size();
    if (auto a = doc.get_array(name)) n += crdt::to_json_string(a->to_json()).size();
    if (auto t = doc.get_text(name)) n += t->to_string().size() + t->delta().size();
    if (auto x = doc.get_xml_fragment(name)) n += x->to_string().size();
  }
  return n;
}

inline int run(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  crdt::Doc doc(1);
  if (doc.apply_update(input)) {
    read_all(doc);
    auto sv = doc.encode_state_vector();
    auto state = doc.encode_state_as_update();
    // What we encode we must be able to read back, to the same state vector.
    crdt::Doc copy(2);
    CRDT_FUZZ_CHECK(copy.apply_update(state).has_value());
    CRDT_FUZZ_CHECK(copy.encode_state_vector() == sv);
    auto diff = doc.try_encode_state_as_update(sv);
    CRDT_FUZZ_CHECK(diff.has_value());
    // Applying the same update again changes nothing that shows.
    CRDT_FUZZ_CHECK(doc.apply_update(input).has_value());
    CRDT_FUZZ_CHECK(doc.encode_state_vector() == sv);
  }
  // The update-level functions must refuse or succeed, never crash; merge, then apply.
  if (auto sv = crdt::encode_state_vector_from_update(input)) {
    (void)crdt::diff_update(input, *sv);
    (void)crdt::diff_update(input, {});
  }
  if (auto merged = crdt::merge_updates(std::vector<std::vector<uint8_t>>{{input.begin(), input.end()}})) {
    crdt::Doc other(3);
    (void)other.apply_update(*merged);
  }
  // Split in two: the halves arrive one after the other (pending structs and deletes).
  if (size > 1) {
    size_t cut = data[0] % size;
    crdt::Doc halves(4);
    (void)halves.apply_update(input.subspan(cut));
    (void)halves.apply_update(input.first(cut));
    read_all(halves);
    (void)halves.encode_state_as_update();
  }
  // Used as a state vector.
  (void)doc.try_encode_state_as_update(input);
  return 0;
}

}  // namespace fuzz_update

extern "C" int CRDT_FUZZ_ENTRY(const uint8_t* data, size_t size) { return fuzz_update::run(data, size); }
