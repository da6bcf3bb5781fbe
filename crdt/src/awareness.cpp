/*
 * Keeps one JSON state and a clock for each client and exchanges them as binary updates. JSON from
 * a peer or the local user is parsed into a small value tree and stored as re-stringified text,
 * which is parsed again when an old and a new value must be compared. An incoming update is
 * decoded in full first; its entries then pass a clock test, go through set_state and are
 * collected into two events. Observers run after the states are written, change observers before
 * update observers. Removed clients stay in the state table without text, so their clocks still
 * hold off older updates.
 */
#include "crdt/awareness.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "crdt/any.hpp"
#include "crdt/encoding.hpp"
#include "crdt/json_reader.hpp"
#include "utils/json_walk.hpp"

namespace crdt {
namespace {

// Deeper states are refused so that reading one cannot exhaust the stack.
constexpr int kMaxStateDepth = 256;

// Awareness states travel as JSON text, but y-protocols compares and re-sends them as parsed
// values. The library's JSON reader, with JSON.parse's rules, and the small value below give the
// same three things: validation like JSON.parse, the text JSON.stringify writes back, and the deep
// equality used to tell a change from a clock renewal.
struct Member;
// Only the field that matches `kind` has meaning; the others keep their defaults. Member is still
// incomplete here, which std::vector permits as long as it is completed before the members are
// used.
struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;  // UTF-8; a lone surrogate from a \u escape is kept in its 3-byte form
  std::vector<Json> items;
  std::vector<Member> members;  // JavaScript property order
};
struct Member {
  std::string first;
  Json second;
};

// Member order is ignored: {"a":1,"b":2} equals {"b":2,"a":1}. set_member keeps keys unique, so
// equal counts plus finding each key of `a` in `b` prove that the key sets match.
bool deep_equal(const Json& a, const Json& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Json::Kind::Null: return true;
    case Json::Kind::Bool: return a.boolean == b.boolean;
    // Compared as doubles, so 1 and 1.0 are equal, and so are 0 and -0.
    case Json::Kind::Number: return a.number == b.number;
    case Json::Kind::String: return a.text == b.text;
    case Json::Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i)
        if (!deep_equal(a.items[i], b.items[i])) return false;
      return true;
    case Json::Kind::Object:
      if (a.members.size() != b.members.size()) return false;
      for (const auto& [key, value] : a.members) {
        auto it = std::find_if(b.members.begin(), b.members.end(),
                               [&](const auto& m) { return m.first == key; });
        if (it == b.members.end() || !deep_equal(value, it->second)) return false;
      }
      return true;
  }
  return false;
}

// An array index ("0", "1", … up to 2^32 - 2 without leading zeros) orders before other keys.
std::optional<uint32_t> array_index(std::string_view key) {
  // The largest index, 4294967294, has ten digits. The length limit also keeps the sum below
  // within 64 bits.
  if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // 4294967294 is still an index; 4294967295 is an ordinary key.
  if (v > 0xFFFFFFFEull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// A repeated key gets the new value but keeps its old place. A new index key goes before the first
// larger index or ordinary key, and other keys go to the end: adding "b", "2", "a", "1" gives "1",
// "2", "b", "a".
void set_member(std::vector<Member>& members, std::string key, Json value) {
  for (auto& m : members)
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  auto index = array_index(key);
  auto pos = members.end();
  if (index) {
    pos = std::find_if(members.begin(), members.end(), [&](const auto& m) {
      auto other = array_index(m.first);
      return !other || *other > *index;
    });
  }
  members.insert(pos, Member{std::move(key), std::move(value)});
}

std::unexpected<Error> not_json(std::string what) {
  return std::unexpected(Error{"awareness state is not JSON: " + std::move(what)});
}

// `text` is a number the reader has checked. JSON.parse rounds one out of range to Infinity or to
// zero; the exponent's sign tells which (a mantissa long enough to overflow on its own is far
// beyond any real state).
std::expected<Json, Error> state_number(std::string_view text) {
  Json v;
  v.kind = Json::Kind::Number;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v.number);
  // from_chars leaves the number unchanged in this case, so it has to be set here: 1e-400 becomes
  // 0 and -1e400 becomes -Infinity.
  if (ec == std::errc::result_out_of_range) {
    const auto e = text.find_first_of("eE");
    const bool negative_exponent = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    const double magnitude = negative_exponent ? 0.0 : HUGE_VAL;
    v.number = text[0] == '-' ? -magnitude : magnitude;
  } else if (ec != std::errc() || ptr != text.data() + text.size()) {
    return not_json("bad number");
  }
  return v;
}

// The callbacks walk_json uses to build a Json tree, turning reader failures into this module's
// Error.
struct StateBuilder {
  using Value = Json;
  // read_state starts the walk at depth 0, so 256 is the first depth refused. The recursive
  // functions here rely on this bound.
  bool too_deep(int depth) const { return depth >= kMaxStateDepth; }
  Error nested_too_deeply() const { return not_json("nested too deeply").error(); }
  Error reader_error(const json::JsonError& e) const { return not_json(e.message).error(); }
  Json null() const { return Json{}; }
  Json boolean(bool b) const { return Json{.kind = Json::Kind::Bool, .boolean = b}; }
  Json string(std::string s) const { return Json{.kind = Json::Kind::String, .text = std::move(s)}; }
  std::expected<Json, Error> number(std::string_view text) const { return state_number(text); }
  Json array() const { return Json{.kind = Json::Kind::Array}; }
  void push(Json& array, Json item) const { array.items.push_back(std::move(item)); }
  Json object() const { return Json{.kind = Json::Kind::Object}; }
  // Goes through set_member so that parsed objects have unique keys in JavaScript order, which
  // both deep_equal and write_json depend on.
  void set(Json& object, std::string key, Json value) const {
    set_member(object.members, std::move(key), std::move(value));
  }
};

// One state as JSON.parse reads it: a repeated key's last value wins, a lone surrogate is kept
// (in its three-byte form) so it is written back as the same escape.
std::expected<Json, Error> read_state(std::string_view text) {
  json::JsonReader reader(text, {.repeated_keys = true, .lone_surrogate = json::LoneSurrogate::Keep});
  StateBuilder builder;
  auto v = detail::walk_json(reader, builder, 0);
  if (!v) return v;
  // A complete value is not enough; the reader must also accept the end of the text.
  if (auto end = reader.finish(); !end) return not_json(end.error().message);
  return v;
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because with a signed char the bytes of multi-byte UTF-8 would be negative and
    // pass the c < 0x20 test below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      // `continue` goes on with the outer loop, so an escaped character skips the plain copy at
      // the end.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == 0xED && i + 2 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0) {
      // A lone surrogate: JSON.stringify writes it as an escape.
      uint32_t unit = 0xD000 | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                      (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      // The bytes ED A0 BD give the unit D83D. After ED, second bytes from 80 to 9F belong to
      // ordinary characters, which is why the test demands A0 to BF.
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 15];
      // Skips two of the three bytes; the loop's own increment skips the third.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void write_json(std::string& out, const Json& v) {
  switch (v.kind) {
    case Json::Kind::Null: out += "null"; return;
    case Json::Kind::Bool: out += v.boolean ? "true" : "false"; return;
    case Json::Kind::Number:
      // JSON has no infinity, so a state containing 1e400 is stored and sent with null in that
      // place.
      out += std::isfinite(v.number) ? js_number_to_string(v.number) : std::string("null");
      return;
    case Json::Kind::String: write_string(out, v.text); return;
    case Json::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        write_json(out, v.items[i]);
      }
      out += ']';
      return;
    case Json::Kind::Object:
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        write_string(out, v.members[i].first);
        out += ':';
        write_json(out, v.members[i].second);
      }
      out += '}';
      return;
  }
}

std::string stringify(const Json& v) {
  std::string out;
  write_json(out, v);
  return out;
}

uint64_t wall_clock_ms() {
  using namespace std::chrono;
  // The system clock can be set back, so later readings may be smaller; outdated() allows for
  // that.
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The largest value up to which a JavaScript number holds every integer exactly.
constexpr uint64_t kLow53 = (uint64_t{1} << 53) - 1;

}  // namespace

// Held through a shared_ptr so that subscriptions can refer to it weakly. Both lists draw ids from
// one counter.
struct Awareness::Observers {
  uint64_t next_id = 1;
  std::vector<std::pair<uint64_t, Observer>> update, change;
};

// An empty `now` selects the wall clock; passing a function lets the caller control the time
// stamps.
Awareness::Awareness(uint64_t client_id, Clock now)
    : client_id_(client_id), now_(now ? std::move(now) : Clock(wall_clock_ms)),
      observers_(std::make_shared<Observers>()) {}

Subscription Awareness::subscribe(bool change, Observer observer) {
  uint64_t id = observers_->next_id++;
  (change ? observers_->change : observers_->update).emplace_back(id, std::move(observer));
  // The cancel function holds a weak pointer instead of `this`, so it does nothing once the
  // observer lists are gone.
  std::weak_ptr<Observers> weak = observers_;
  return Subscription([weak, id, change] {
    if (auto o = weak.lock()) {
      auto& list = change ? o->change : o->update;
      std::erase_if(list, [id](const auto& entry) { return entry.first == id; });
    }
  });
}

Subscription Awareness::on_update(Observer observer) { return subscribe(false, std::move(observer)); }
Subscription Awareness::on_change(Observer observer) { return subscribe(true, std::move(observer)); }

void Awareness::emit(const std::vector<std::pair<uint64_t, Observer>>& list, const Change& change,
                     Origin origin) const {
  // A copy, so an observer may subscribe or unsubscribe while it runs.
  auto snapshot = list;
  // An observer cancelled by an earlier one in this round is still called, and one added during
  // the round waits for the next emit.
  for (const auto& [id, observer] : snapshot) observer(change, origin);
}

// Writes the state and its appearance number together. A client gets a number when it goes from no
// state to a state, keeps it across renewals and loses it on removal, so one that returns is
// ordered last. The entry with its clock remains even when `json` is empty.
void Awareness::set_state(uint64_t client, std::optional<std::string> json, uint32_t clock, uint64_t now) {
  auto& state = states_[client];
  // Must run before state.json is overwritten below, since it tests the old value.
  if (json && !state.json) order_[client] = next_order_++;
  if (!json) order_.erase(client);
  state.clock = clock;
  state.json = std::move(json);
  state.last_updated_ms = now;
}

// Clients are written in the order given. A removed client is written as "null", which is how a
// removal reaches peers; one that was never seen fails the whole call.
std::expected<std::vector<uint8_t>, Error> Awareness::encode_update(std::span<const uint64_t> clients) const {
  Encoder enc;
  enc.write_var_uint(clients.size());
  for (uint64_t client : clients) {
    auto it = states_.find(client);
    if (it == states_.end())
      return std::unexpected(Error{"awareness: unknown client " + std::to_string(client)});
    // The lookup above uses the full id, while the wire carries its low 53 bits.
    enc.write_var_uint(client & kLow53);
    enc.write_var_uint(it->second.clock);
    enc.write_var_string(it->second.json ? std::string_view(*it->second.json) : std::string_view("null"));
  }
  return enc.take();
}

std::vector<uint8_t> Awareness::encode_update_all() const {
  std::vector<std::pair<uint64_t, uint64_t>> present;  // (appearance, client)
  // order_ holds just the clients that have a state, so removals are not included. Putting the
  // sequence number first makes the sort follow appearance.
  for (const auto& [client, seq] : order_) present.emplace_back(seq, client);
  std::sort(present.begin(), present.end());
  std::vector<uint64_t> clients;
  for (const auto& p : present) clients.push_back(p.second);
  // set_state creates the table entry before it numbers a client, so the lookup succeeds and the
  // result can be dereferenced.
  return *encode_update(clients);
}

std::expected<void, Error> Awareness::apply_update(std::span<const uint8_t> update, Origin origin) {
  struct Entry {
    uint64_t client;
    uint32_t clock;
    std::optional<Json> state;  // none = "null"
  };
  // Decode everything first so a malformed update leaves the states untouched.
  std::vector<Entry> entries;
  Decoder dec(update);
  auto count = dec.read_var_uint();
  if (!count) return std::unexpected(count.error());
  for (uint64_t i = 0; i < *count; ++i) {
    auto client = dec.read_var_uint();
    if (!client) return std::unexpected(client.error());
    auto clock = dec.read_var_uint();
    if (!clock) return std::unexpected(clock.error());
    // Clocks are stored in 32 bits; a larger one is refused, because truncation would make it look
    // old.
    if (*clock > UINT32_MAX) return std::unexpected(Error{"awareness: clock out of range"});
    auto text = dec.read_var_string();
    if (!text) return std::unexpected(text.error());
    auto json = read_state(*text);
    if (!json) return std::unexpected(json.error());
    Entry e{*client, static_cast<uint32_t>(*clock), std::nullopt};
    // JSON null leaves `state` empty, which means removal from here on.
    if (json->kind != Json::Kind::Null) e.state = std::move(*json);
    entries.push_back(std::move(e));
  }
  if (!dec.at_end()) return std::unexpected(Error{"awareness: trailing bytes after the update"});

  const uint64_t now = now_();
  Change change, update_event;  // 'change' lists only value changes among the updated
  for (auto& e : entries) {
    // Looked up afresh for each entry, so a client listed twice is judged the second time against
    // the result of the first.
    auto it = states_.find(e.client);
    const bool known = it != states_.end();
    const bool had_state = known && it->second.json.has_value();
    const uint32_t current = known ? it->second.clock : 0;
    // With stored clock 5, an entry with clock 6 is taken, one with clock 5 only if it removes a
    // present state, and the rest are skipped. An unknown client counts as clock 0, so its first
    // entry needs at least 1.
    if (!(current < e.clock || (current == e.clock && !e.state && had_state))) continue;

    std::optional<std::string> prev = had_state ? it->second.json : std::nullopt;
    uint32_t clock = e.clock;
    if (!e.state) {
      if (e.client == client_id_ && had_state) {
        // Nobody else may remove our own state: answer with a newer clock instead.
        if (clock < UINT32_MAX) ++clock;
        // If a peer sends null with clock 7 for our client, our state is kept with clock 8, which
        // outranks the removal when it is next sent.
        set_state(e.client, std::move(prev), clock, now);
      } else {
        set_state(e.client, std::nullopt, clock, now);
      }
    } else {
      set_state(e.client, stringify(*e.state), clock, now);
    }

    // `known` includes removed clients, so one that comes back is listed as updated. A removal for
    // an unknown client records its clock but appears in neither event.
    if (!known && e.state) {
      change.added.push_back(e.client);
      update_event.added.push_back(e.client);
    } else if (known && !e.state) {
      change.removed.push_back(e.client);
      update_event.removed.push_back(e.client);
    } else if (e.state) {
      bool same = false;
      if (prev) {
        auto before = read_state(*prev);
        // A text that cannot be parsed, or no previous state, counts as a difference.
        same = before && deep_equal(*before, *e.state);
      }
      if (!same) change.updated.push_back(e.client);
      update_event.updated.push_back(e.client);
    }
  }
  if (!change.added.empty() || !change.updated.empty() || !change.removed.empty())
    emit(observers_->change, change, origin);
  if (!update_event.added.empty() || !update_event.updated.empty() || !update_event.removed.empty())
    emit(observers_->update, update_event, origin);
  return {};
}

// No value and JSON null both remove the local state. Parsing comes first, so a rejected text
// changes neither state nor clock.
std::expected<void, Error> Awareness::set_local_state(std::optional<std::string_view> json) {
  std::optional<Json> parsed;
  if (json) {
    if (!valid_utf8(*json)) return std::unexpected(Error{"awareness state is not UTF-8"});
    auto v = read_state(*json);
    if (!v) return std::unexpected(v.error());
    if (v->kind != Json::Kind::Null) parsed = std::move(*v);
  }
  auto it = states_.find(client_id_);
  const bool known = it != states_.end();
  // A removed state still has its clock: null at clock 4 followed by a new state gives 5. The
  // first call ever uses 0.
  const uint32_t clock = known ? it->second.clock + 1 : 0;
  std::optional<std::string> prev = known ? it->second.json : std::nullopt;
  std::optional<std::string> next;
  if (parsed) next = stringify(*parsed);
  set_state(client_id_, next, clock, now_());

  Change change, update_event;
  if (!parsed) {
    change.removed.push_back(client_id_);
    update_event.removed.push_back(client_id_);
  } else if (!prev) {
    change.added.push_back(client_id_);
    update_event.added.push_back(client_id_);
  } else {
    update_event.updated.push_back(client_id_);
    auto before = read_state(*prev);
    if (!before || !deep_equal(*before, *parsed)) change.updated.push_back(client_id_);
  }
  if (!change.added.empty() || !change.updated.empty() || !change.removed.empty())
    emit(observers_->change, change, nullptr);
  // Sent even when the value is the same: setting an equal state again renews its clock and time
  // stamp, and update observers can pass that on.
  emit(observers_->update, update_event, nullptr);
  return {};
}

void Awareness::remove_states(std::span<const uint64_t> clients, Origin origin) {
  Change change;
  const uint64_t now = now_();
  for (uint64_t client : clients) {
    auto it = states_.find(client);
    // Also skips the second mention of a client in the same list, since its state is gone by then.
    if (it == states_.end() || !it->second.json) continue;
    uint32_t clock = it->second.clock;
    uint64_t stamp = it->second.last_updated_ms;
    // Our own removal gets a newer clock and time stamp. Another client keeps its clock, so a
    // repeat of its last state stays rejected while a later one brings it back.
    if (client == client_id_) {
      if (clock < UINT32_MAX) ++clock;
      stamp = now;
    }
    set_state(client, std::nullopt, clock, stamp);
    change.removed.push_back(client);
  }
  if (change.removed.empty()) return;
  emit(observers_->change, change, origin);
  emit(observers_->update, change, origin);
}

// Only reports the ids; removing them is left to the caller. The local client is never listed.
std::vector<uint64_t> Awareness::outdated(uint64_t now_ms, uint64_t timeout_ms) const {
  std::vector<uint64_t> out;
  for (const auto& [client, state] : states_) {
    if (client == client_id_ || !state.json) continue;
    // The first test keeps the unsigned subtraction from wrapping when the clock went back. With a
    // stamp of 10000 and a timeout of 30000, a client is listed from 40000 on.
    if (now_ms >= state.last_updated_ms && now_ms - state.last_updated_ms >= timeout_ms) out.push_back(client);
  }
  return out;
}

}  // namespace crdt
