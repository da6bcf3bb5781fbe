// Applies one update, observes it and reads it back through the installed headers and library.
#include <crdt/doc.hpp>
#include <crdt/encoding.hpp>
#include <crdt/sync.hpp>

#include <cstdio>

int main() {
  // Root "note:a:b" holding the text "hi", written by client 5.
  auto update = crdt::from_hex("010105000401086e6f74653a613a6202686900");
  if (!update) return 1;
  crdt::Doc doc(1);
  size_t observed = 0;
  auto sub = doc.on_update([&](std::span<const uint8_t> u, crdt::Origin) { observed = u.size(); });
  if (!doc.apply_update(*update)) return 2;
  auto text = doc.get_text("note:a:b");
  if (!text) return 3;
  auto step1 = crdt::encode_sync_step1(doc.encode_state_vector());
  std::printf("%s %s %zu\n", text->to_string().c_str(), crdt::to_hex(step1).c_str(), observed);
  return 0;
}
