// Prints the keys of a room store as JSON, read-only (works while a server
// holds the store): {"keys":["board:x|snapshot", ...]}
//
//   room_store_dump <store directory>
#include <rocksdb/db.h>

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: room_store_dump <store directory>\n";
        return 2;
    }
    rocksdb::Options options;
    rocksdb::DB* raw = nullptr;
    auto st = rocksdb::DB::OpenForReadOnly(options, argv[1], &raw);
    if (!st.ok()) {
        std::cerr << st.ToString() << "\n";
        return 1;
    }
    std::unique_ptr<rocksdb::DB> db(raw);
    nlohmann::json keys = nlohmann::json::array();
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) keys.push_back(it->key().ToString());
    std::cout << nlohmann::json{{"keys", keys}}.dump() << std::endl;
    return it->status().ok() ? 0 : 1;
}
