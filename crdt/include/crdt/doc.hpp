#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/error.hpp"
#include "crdt/subscription.hpp"
#include "crdt/types.hpp"

namespace crdt {

namespace detail {
struct DocState;
}

using Origin = const void*;  // opaque tag of who made a transaction

struct DocOptions {
  bool gc = true;
};

// A random 32-bit client id, as yjs picks them.
uint64_t random_client_id();

class Doc {
 public:
  explicit Doc(uint64_t client_id = random_client_id(), DocOptions options = {});
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  Doc(Doc&&) noexcept;
  Doc& operator=(Doc&&) noexcept;

  uint64_t client_id() const;

  // Decodes and applies a v1 update in one transaction; all or nothing: a malformed update changes nothing.
  std::expected<void, Error> apply_update(std::span<const uint8_t> update, Origin origin = nullptr);
  // = Y.encodeStateVector
  std::vector<uint8_t> encode_state_vector() const;
  // = Y.encodeStateAsUpdate(doc, sv); empty sv = whole state (pending structs/deletes included)
  std::vector<uint8_t> encode_state_as_update(std::span<const uint8_t> state_vector = {}) const;
  // Same, for a state vector that may be malformed (a clear error instead of treating it as empty).
  std::expected<std::vector<uint8_t>, Error> try_encode_state_as_update(std::span<const uint8_t> state_vector) const;

  // Called after every transaction that changed the doc, with that transaction's v1 update and origin.
  using UpdateObserver = std::function<void(std::span<const uint8_t> update, Origin origin)>;
  Subscription on_update(UpdateObserver observer);

  bool has_pending() const;  // structs or deletes waiting on missing dependencies

  // Root types by name; never creates a root on lookup.
  std::vector<std::string> root_names() const;
  bool has_root(std::string_view name) const;
  // What the root holds, judged from its content (Unknown when it cannot be told).
  std::optional<TypeKind> root_kind(std::string_view name) const;
  std::optional<MapRef> get_map(std::string_view name) const;
  std::optional<ArrayRef> get_array(std::string_view name) const;
  std::optional<TextRef> get_text(std::string_view name) const;
  std::optional<XmlFragmentRef> get_xml_fragment(std::string_view name) const;

 private:
  std::unique_ptr<detail::DocState> state_;
};

// Same as yjs's mergeUpdates, encodeStateVectorFromUpdate and diffUpdate (v1).
std::expected<std::vector<uint8_t>, Error> merge_updates(std::span<const std::span<const uint8_t>> updates);
std::expected<std::vector<uint8_t>, Error> merge_updates(const std::vector<std::vector<uint8_t>>& updates);
std::expected<std::vector<uint8_t>, Error> encode_state_vector_from_update(std::span<const uint8_t> update);
std::expected<std::vector<uint8_t>, Error> diff_update(std::span<const uint8_t> update,
                                                       std::span<const uint8_t> state_vector);

}  // namespace crdt
