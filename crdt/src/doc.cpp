// The public Doc: applying updates in one transaction, encoding state, observers, roots.
#include "crdt/doc.hpp"

#include <random>

#include "doc_state.hpp"
#include "utils/transaction.hpp"
#include "utils/update_apply.hpp"
#include "utils/update_decoder.hpp"
#include "utils/update_encoder.hpp"
#include "utils/updates.hpp"

namespace crdt {

namespace detail {

// The returned pointer stays valid when more roots are added, because the vector moves the
// unique_ptrs and not the Types.
Type* DocState::root(std::string_view name) const {
  for (auto& [n, t] : roots)
    if (n->view() == name) return t.get();
  return nullptr;
}

// The pointer comparison is a shortcut for interned keys; equal text also matches. A new root
// stores `name` itself, so the key must live as long as the state.
Type* DocState::get_or_create_root(const Key* name) {
  for (auto& [n, t] : roots)
    if (n == name || n->view() == name->view()) return t.get();
  auto t = std::make_unique<Type>();
  t->name = name->str();
  roots.emplace_back(name, std::move(t));
  return roots.back().second.get();
}

// Lowering the flag first tells outstanding subscriptions to leave this state alone. The loop then
// frees what the items' contents own, passing the length because it decides how a content is
// stored.
DocState::~DocState() {
  *alive = false;
  for (auto& [client, structs] : store.clients)
    for (Item* s : structs) content_free(s->content, s->length);
}

}  // namespace detail

// Draws from 32 bits, which a JavaScript number holds exactly. Each thread has its own generator,
// so no lock is needed.
uint64_t random_client_id() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>{}(gen);
}

Doc::Doc(uint64_t client_id, DocOptions options) : state_(std::make_unique<detail::DocState>()) {
  state_->client_id = client_id;
  state_->gc = options.gc;
}
Doc::~Doc() = default;
// A move passes on the pointer and DocState keeps its address, so views and subscriptions made
// earlier still point to it.
Doc::Doc(Doc&&) noexcept = default;
Doc& Doc::operator=(Doc&&) noexcept = default;

uint64_t Doc::client_id() const { return state_->client_id; }

std::expected<void, Error> Doc::apply_update(std::span<const uint8_t> update, Origin origin) {
  // Keys are read into a scratch table first: a rejected update leaves nothing behind.
  detail::Interner scratch;
  auto decoded = detail::decode_update(update, state_->pool, scratch);
  if (!decoded) return std::unexpected(decoded.error());
  for (detail::Item* s : decoded->all) {
    // The scratch table dies with this call, so each key the items point to is replaced by the
    // document's own copy. parent_name is read only when the parent is given by name.
    if (s->parent_sub) s->parent_sub = state_->keys.intern(s->parent_sub->view());
    if (s->parent_kind == detail::ParentKind::Name) s->parent_name = state_->keys.intern(s->parent_name->view());
  }
  // Decoding was the last step that can return an error; the update is now applied and the
  // transaction closed by its cleanup.
  detail::Transaction tr(*state_, origin);
  detail::apply_decoded_update(tr, *decoded);
  detail::cleanup_transaction(tr);
  return {};
}

std::vector<uint8_t> Doc::encode_state_vector() const {
  Encoder e;
  detail::write_state_vector(e, detail::get_state_vector(state_->store));
  return e.take();
}

std::vector<uint8_t> Doc::encode_state_as_update(std::span<const uint8_t> state_vector) const {
  auto r = try_encode_state_as_update(state_vector);
  if (r) return std::move(*r);
  // A state vector that cannot be read is treated like none, so the caller gets the full state.
  // Use the try_ variant to see the error.
  return detail::encode_state_as_update(*state_, {}, {});
}

std::expected<std::vector<uint8_t>, Error> Doc::try_encode_state_as_update(std::span<const uint8_t> state_vector) const {
  // Empty input means that the peer has nothing; it is not parsed, as even an empty state vector
  // has a count byte.
  if (state_vector.empty()) return detail::encode_state_as_update(*state_, state_vector, {});
  auto sv = detail::read_state_vector(state_vector);
  if (!sv) return std::unexpected(sv.error());
  return detail::encode_state_as_update(*state_, state_vector, *sv);
}

Subscription Doc::on_update(UpdateObserver observer) {
  uint64_t id = state_->next_observer++;
  state_->observers.emplace_back(id, std::move(observer));
  detail::DocState* st = state_.get();
  // The cancel function uses a raw state pointer, so it needs this flag: lock() fails once the
  // state is gone, and a false value means that its destructor has begun.
  std::weak_ptr<bool> alive = st->alive;
  return Subscription([st, id, alive] {
    auto a = alive.lock();
    if (!a || !*a) return;
    auto& obs = st->observers;
    for (auto it = obs.begin(); it != obs.end(); ++it) {
      if (it->first == id) {
        obs.erase(it);
        break;
      }
    }
  });
}

bool Doc::has_pending() const { return state_->pending_structs.has_value() || state_->pending_ds.has_value(); }

std::vector<std::string> Doc::root_names() const {
  std::vector<std::string> out;
  for (auto& [n, t] : state_->roots) out.push_back(n->str());
  return out;
}

bool Doc::has_root(std::string_view name) const { return state_->root(name) != nullptr; }

// No value means there is no such root; Unknown means it exists but its content does not settle
// the kind.
std::optional<TypeKind> Doc::root_kind(std::string_view name) const {
  const detail::Type* t = state_->root(name);
  if (!t) return std::nullopt;
  if (t->kind != TypeKind::Unknown) return t->kind;
  // Judge from the content: keys make a map, list content an array/text/fragment.
  bool has_keys = !t->entries.empty();
  bool has_text = false, has_nodes = false, has_list = false;
  for (const detail::Item* i = t->start; i; i = i->right) {
    if (i->content.kind == detail::ContentKind::String || i->content.kind == detail::ContentKind::Format ||
        i->content.kind == detail::ContentKind::Embed) {
      has_text = true;
    } else if (i->content.kind == detail::ContentKind::Type &&
               (i->content.type->kind == TypeKind::XmlElement || i->content.type->kind == TypeKind::XmlText)) {
      has_nodes = true;
    } else if (i->content.kind != detail::ContentKind::Deleted) {
      // Plain values and other nested types, such as a map, count as list content.
      has_list = true;
    }
  }
  // Keys decide only when there is nothing in the list, so a text with keys is still Text. An
  // empty root, or a mix such as characters and numbers, ends as Unknown.
  if (has_keys && !has_text && !has_nodes && !has_list) return TypeKind::Map;
  if (has_text && !has_nodes && !has_list) return TypeKind::Text;
  if (has_nodes && !has_list && !has_text) return TypeKind::XmlFragment;
  if (has_list && !has_text && !has_nodes) return TypeKind::Array;
  return TypeKind::Unknown;
}

// This getter and the three below do not check the kind: the same root can be viewed as any of
// them.
std::optional<MapRef> Doc::get_map(std::string_view name) const {
  if (auto* t = state_->root(name)) return MapRef(t);
  return std::nullopt;
}
std::optional<ArrayRef> Doc::get_array(std::string_view name) const {
  if (auto* t = state_->root(name)) return ArrayRef(t);
  return std::nullopt;
}
std::optional<TextRef> Doc::get_text(std::string_view name) const {
  if (auto* t = state_->root(name)) return TextRef(t);
  return std::nullopt;
}
std::optional<XmlFragmentRef> Doc::get_xml_fragment(std::string_view name) const {
  if (auto* t = state_->root(name)) return XmlFragmentRef(t);
  return std::nullopt;
}

std::expected<std::vector<uint8_t>, Error> merge_updates(std::span<const std::span<const uint8_t>> updates) {
  return detail::merge_updates_v1(updates);
}
std::expected<std::vector<uint8_t>, Error> merge_updates(const std::vector<std::vector<uint8_t>>& updates) {
  // The spans only point into the caller's vectors, which outlive this call.
  std::vector<std::span<const uint8_t>> spans(updates.begin(), updates.end());
  return detail::merge_updates_v1(spans);
}
std::expected<std::vector<uint8_t>, Error> encode_state_vector_from_update(std::span<const uint8_t> update) {
  return detail::state_vector_from_update_v1(update);
}
std::expected<std::vector<uint8_t>, Error> diff_update(std::span<const uint8_t> update,
                                                       std::span<const uint8_t> state_vector) {
  // A single zero byte is a state vector with a count of no clients, so the diff contains
  // everything.
  static const uint8_t empty_sv[] = {0};
  return detail::diff_update_v1(update, state_vector.empty() ? std::span<const uint8_t>(empty_sv) : state_vector);
}

}  // namespace crdt
