// Index photographs: which index card names which photograph, and the removal
// of photograph files that no card names any more.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory>
#include <utility>

#include <crdt/any.hpp>
#include <crdt/doc.hpp>

namespace vantry_host {

// The record kept for one photograph, under its id as the map key.
struct Portrait {
    // The last card seen to name the photograph. It stays set after the card drops the name, so
    // the sweep can tell whether that card still exists. Empty if no card was recorded.
    std::optional<std::string> card;
    // The time in milliseconds at which a sweep first found the photograph unnamed; empty while a
    // card names it.
    std::optional<std::uint64_t> unnamed_since;
    bool operator==(const Portrait&) const = default;
};
using PortraitList = std::map<std::string, Portrait>;

struct IndexPhotographs {
    std::filesystem::path office_dir;
    std::mutex mutex;
    PortraitList list;  // under mutex
};

struct CardPhoto {
    std::string card_id;
    // Empty when the card has no usable photoPath; the card itself still counts.
    std::optional<std::string> photo_id;
    std::uint64_t created_at = 0;
};

struct PhotographFiles {
    // Every regular file found for the id, across the media kinds.
    std::vector<std::filesystem::path> paths;
    std::uint64_t earliest_mtime = 0;
};
using PhotographListing = std::map<std::string, PhotographFiles>;

// A card's fields are the plain-data form of its value (an object, else no fields).
using CardFields = crdt::Any;
std::optional<std::string> read_card_text(const CardFields& card, std::string_view key);
std::uint64_t read_card_millis(const CardFields& card, std::string_view key);
std::optional<std::string> check_photo_path(std::string_view path);
std::vector<CardPhoto> card_photo_paths(const crdt::Doc& doc);

std::string portraits_to_json(const PortraitList& list);
// On success error is left untouched.
std::optional<PortraitList> portraits_from_json(std::string_view text, std::string* error = nullptr);

std::shared_ptr<IndexPhotographs> reconcile_portraits(const std::filesystem::path& office_dir,
                                                      const std::optional<std::string>& stored,
                                                      const crdt::Doc& doc);
void note_card_photographs(PortraitList& list, const std::vector<CardPhoto>& cards);
bool portrait_card_gone(const PortraitList& list, const std::vector<CardPhoto>& cards);
// nullopt means the listing failed; an empty map means there are no photographs.
std::optional<PhotographListing> list_index_photographs(const std::filesystem::path& office_dir);
bool document_is_complete(const crdt::Doc& doc, const std::vector<std::uint8_t>& full_state);
// The caller must hold the mutex if the list belongs to a shared IndexPhotographs.
std::vector<std::string> sweep_unnamed_photographs(PortraitList& list, const std::vector<CardPhoto>& cards,
                                                   bool complete, const PhotographListing& listing,
                                                   std::uint64_t now_ms);
// Locks the mutex itself, so the caller must not already hold it.
void delete_swept_photographs(IndexPhotographs& photos,
                              const std::vector<std::pair<std::string, PhotographFiles>>& due);

}  // namespace vantry_host
