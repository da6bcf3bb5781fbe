#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/error.hpp"
#include "crdt/subscription.hpp"

namespace crdt {

using Origin = const void*;  // opaque tag of who made a change (same alias as in doc.hpp)

// Presence states of the clients of one document, with the wire format and the event rules of
// y-protocols' awareness. Unlike the JavaScript class it starts without a local state and runs no
// timer: the owner asks outdated() and removes what it returns.
class Awareness {
 public:
  using Clock = std::function<uint64_t()>;  // milliseconds since the Unix epoch

  struct State {
    uint32_t clock = 0;
    std::optional<std::string> json;  // compact JSON as JSON.stringify writes it; none = removed
    uint64_t last_updated_ms = 0;
  };

  struct Change {
    std::vector<uint64_t> added, updated, removed;
  };
  using Observer = std::function<void(const Change&, Origin)>;

  // `now` stamps every state change; the wall clock unless given.
  explicit Awareness(uint64_t client_id, Clock now = {});
  Awareness(const Awareness&) = delete;
  Awareness& operator=(const Awareness&) = delete;

  uint64_t client_id() const { return client_id_; }

  // Every client ever heard of, with or without a state.
  const std::map<uint64_t, State>& states() const { return states_; }

  // The update of exactly these clients ("null" for one without a state); an id never heard of is
  // an error.
  std::expected<std::vector<uint8_t>, Error> encode_update(std::span<const uint64_t> clients) const;
  // The update of every client that has a state, in the order their states appeared.
  std::vector<uint8_t> encode_update_all() const;

  // applyAwarenessUpdate: all or nothing, a malformed update changes nothing and fires nothing.
  std::expected<void, Error> apply_update(std::span<const uint8_t> update, Origin origin = nullptr);

  // Sets or (nullopt) clears this client's own state, moving its clock on. The JSON must parse.
  std::expected<void, Error> set_local_state(std::optional<std::string_view> json);

  // removeAwarenessStates: drops the states of these clients, keeping their clocks.
  void remove_states(std::span<const uint64_t> clients, Origin origin = nullptr);

  // Other clients whose state was last refreshed at least timeout_ms before now_ms.
  std::vector<uint64_t> outdated(uint64_t now_ms, uint64_t timeout_ms = 30000) const;

  // 'update': every accepted change, also one where only a clock moved on.
  Subscription on_update(Observer observer);
  // 'change': only when a state was added, removed or changed in value.
  Subscription on_change(Observer observer);

 private:
  struct Observers;
  void emit(const std::vector<std::pair<uint64_t, Observer>>& list, const Change& change,
            Origin origin) const;
  Subscription subscribe(bool change, Observer observer);
  void set_state(uint64_t client, std::optional<std::string> json, uint32_t clock, uint64_t now);

  uint64_t client_id_;
  Clock now_;
  std::map<uint64_t, State> states_;
  std::map<uint64_t, uint64_t> order_;  // client -> when its state appeared (JavaScript Map order)
  uint64_t next_order_ = 0;
  std::shared_ptr<Observers> observers_;
};

}  // namespace crdt
