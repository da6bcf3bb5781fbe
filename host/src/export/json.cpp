/*
 * Builds the JSON documents of an export and turns them into text. A case file goes from
 * `BoardRecord` through `build_case_file_json` to `render_pretty_json`, with its large arrays
 * moved instead of copied. Index cards take a path of their own: `index_card_objects` reads them
 * from the document, gives each the same set of fields and sorts them, and the export uses that
 * list for the JSON index and the Markdown one alike.
 */
#include "export/json.hpp"

#include "export/text.hpp"
#include "export/markdown.hpp"

#include <algorithm>

namespace vantry_host::backup {
namespace {

std::uint64_t non_negative_integer(const Json& obj, std::string_view key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto i = it->get<std::int64_t>();
        return i < 0 ? 0 : static_cast<std::uint64_t>(i);
    }
    return 0;
}

std::string string_or_empty(const Json& obj, std::string_view key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

Json build_case_file_json(const BoardRecord& r) {
    BoardRecord copy = r;
    return build_case_file_json(std::move(copy));
}

Json build_case_file_json(BoardRecord&& r) {
    Json doc = Json::object();
    doc["appVersion"] = std::string(kAppVersion);
    doc["board"] = Json{{"color", r.board_color},
                        {"createdAt", r.created_at},
                        {"id", r.board_id},
                        {"name", r.board_name},
                        {"updatedAt", r.updated_at}};
    Json connections = Json::array();
    // Assigning the underlying vector takes over all elements in one move, so `r.connections`,
    // like `r.objects` below, must not be read afterwards.
    connections.get_ref<Json::array_t&>() = std::move(r.connections);
    doc["connections"] = std::move(connections);
    Json objects = Json::array();
    objects.get_ref<Json::array_t&>() = std::move(r.objects);
    doc["objects"] = std::move(objects);
    doc["office"] = Json{{"id", r.office_id}, {"name", r.office_name}};
    doc["orderedObjectIds"] = Json(r.ordered_object_ids);
    doc["timestamp"] = r.updated_at;
    return doc;
}

Json index_card_object(const std::string& key, const Json& stored) {
    Json card = Json::object();
    card["createdAt"] = non_negative_integer(stored, "createdAt");
    card["dept"] = string_or_empty(stored, "dept");
    // The map key becomes the id, whatever `id` the stored card holds.
    card["id"] = key;
    card["lines"] = Json(contact_lines(stored));
    card["name"] = string_or_empty(stored, "name");
    card["note"] = string_or_empty(stored, "note");
    card["org"] = string_or_empty(stored, "org");
    card["photoPath"] = string_or_empty(stored, "photoPath");
    card["role"] = string_or_empty(stored, "role");
    card["updatedAt"] = non_negative_integer(stored, "updatedAt");
    return card;
}

void sort_index_cards(std::vector<Json>& cards) {
    struct Keyed {
        std::string lower;
        std::uint64_t created;
        Json card;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(cards.size());
    for (Json& c : cards) {
        // Braced initialisers run left to right, so name and date are read before the last one
        // moves `c` away. Lowering each name once here also spares doing it in every comparison.
        keyed.push_back({unicode_lower(c.is_object() ? string_or_empty(c, "name") : std::string()),
                         c.is_object() ? non_negative_integer(c, "createdAt") : 0, std::move(c)});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // Lowered names compare by their bytes, then the older card goes first: `bob` created at 5
        // comes after `Bob` created at 3. Full ties keep their incoming order.
        if (a.lower != b.lower) return a.lower < b.lower;
        return a.created < b.created;
    });
    for (std::size_t i = 0; i < cards.size(); ++i) cards[i] = std::move(keyed[i].card);
}

std::vector<Json> index_card_objects(const crdt::Doc& index) {
    std::vector<Json> cards;
    const auto root = index.get_map("cards");
    if (!root) return cards;
    for (const auto& [key, value] : root->entries()) {
        const Json stored = any_to_json(value.to_json());
        // An entry that is not an object is dropped, so later steps can rely on every card having
        // all its keys.
        if (!stored.is_object()) continue;
        cards.push_back(index_card_object(key, stored));
    }
    sort_index_cards(cards);
    return cards;
}

Json build_index_json(const office::OfficeManifest& office, const std::vector<Json>& cards, std::uint64_t now) {
    Json doc = Json::object();
    doc["appVersion"] = std::string(kAppVersion);
    doc["cards"] = Json(cards);
    doc["office"] = Json{{"id", office.id}, {"name", office.name}};
    doc["timestamp"] = format_utc_millis(now);
    return doc;
}

std::expected<std::string, std::string> render_pretty_json(const Json& document) {
    try {
        // Text that is not UTF-8 cannot stand in JSON; it is written with U+FFFD.
        return document.dump(2, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Consumes `record`: its arrays are gone afterwards, even when rendering fails.
std::expected<std::string, std::string> render_case_file_json(BoardRecord&& record) {
    return render_pretty_json(build_case_file_json(std::move(record)));
}

}  // namespace vantry_host::backup
