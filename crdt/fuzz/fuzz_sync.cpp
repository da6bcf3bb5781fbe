// libFuzzer target: reading y-sync frames with the reader the board server uses, under both
// rules for a cut message, and handling each message as a session would (sync steps against a
// document, awareness updates against an awareness).
// Built by scripts/fuzz; crdt/tests/fuzz_regressions_test.cpp replays the corpus through it.
#include <crdt/awareness.hpp>
#include <crdt/doc.hpp>
#include <crdt/sync.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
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

namespace fuzz_sync {

inline std::vector<uint8_t> encode(const crdt::MessageView& m) {
  using crdt::MessageType;
  using crdt::SyncType;
  if (m.is_custom()) return *crdt::encode_custom(static_cast<uint8_t>(m.type), m.payload);
  switch (m.type) {
    case MessageType::Sync:
      if (m.sync_type == SyncType::Step1) return crdt::encode_sync_step1(m.payload);
      if (m.sync_type == SyncType::Step2) return crdt::encode_sync_step2(m.payload);
      return crdt::encode_sync_update(m.payload);
    case MessageType::Awareness: return crdt::encode_awareness(m.payload);
    case MessageType::Auth: return crdt::encode_auth(m.auth_flag, m.auth_reason);
    case MessageType::QueryAwareness: return crdt::encode_query_awareness();
  }
  return {};
}

inline bool same(const crdt::MessageView& a, const crdt::MessageView& b) {
  return a.type == b.type && a.sync_type == b.sync_type &&
         std::equal(a.payload.begin(), a.payload.end(), b.payload.begin(), b.payload.end()) &&
         a.auth_flag == b.auth_flag && a.auth_reason == b.auth_reason;
}

inline bool same(const std::vector<crdt::MessageView>& a, const std::vector<crdt::MessageView>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

inline int run(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  auto strict = crdt::read_message_views(input, crdt::CutMessage::Fail);
  auto messages = crdt::read_message_views(input, crdt::CutMessage::Drop);
  // Dropping a cut message never accepts less than failing on it, nor reads anything else.
  if (strict) {
    CRDT_FUZZ_CHECK(messages.has_value() && same(*strict, *messages));
  }
  if (!messages) return 0;
  // Whatever was read encodes back to a frame that reads the same under either rule.
  std::vector<uint8_t> frame;
  for (const auto& m : *messages) {
    auto bytes = encode(m);
    frame.insert(frame.end(), bytes.begin(), bytes.end());
  }
  auto again = crdt::read_message_views(frame, crdt::CutMessage::Fail);
  CRDT_FUZZ_CHECK(again.has_value() && same(*again, *messages));
  auto owned = crdt::read_messages(frame);
  CRDT_FUZZ_CHECK(owned.has_value() && owned->size() == messages->size());

  crdt::Doc doc(7);
  crdt::Awareness awareness(7);
  for (const auto& m : *messages) {
    if (m.type == crdt::MessageType::Sync) {
      if (m.sync_type == crdt::SyncType::Step1) {
        (void)doc.try_encode_state_as_update(m.payload);
      } else {
        (void)doc.apply_update(m.payload);
      }
    } else if (m.type == crdt::MessageType::Awareness) {
      auto before = awareness.encode_update_all();
      if (awareness.apply_update(m.payload)) {
        // A state we accepted re-encodes to an update we accept too.
        auto all = awareness.encode_update_all();
        crdt::Awareness copy(8);
        CRDT_FUZZ_CHECK(copy.apply_update(all).has_value());
        CRDT_FUZZ_CHECK(copy.encode_update_all() == all);
      } else {
        CRDT_FUZZ_CHECK(awareness.encode_update_all() == before);
      }
    }
  }
  (void)doc.encode_state_as_update();
  return 0;
}

}  // namespace fuzz_sync

extern "C" int CRDT_FUZZ_ENTRY(const uint8_t* data, size_t size) { return fuzz_sync::run(data, size); }
