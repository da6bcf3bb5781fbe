/*
 * Turns document values into JSON and clock readings into UTC text. Both `any_to_json` overloads
 * instantiate one recursive visitor, which walks nested arrays and objects and hands doubles to
 * `number_to_json`. The constness of the source type decides between copying and moving, so the
 * rvalue overload leaves its argument's strings moved from. The time functions stand apart from
 * that path and share no state with it.
 */
#include "export/board_reader.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <type_traits>

namespace vantry_host::backup {
namespace {

Json number_to_json(double d) {
    if (!std::isfinite(d)) return nullptr;
    // 2^63 is the first double past the signed range.
    if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        // The range test above must come first, because casting an out-of-range double to an
        // integer is undefined. 3.0 becomes the unsigned 3, -2.0 the signed -2, and -0.0 plain 0;
        // 2.5 and 1e19 fall through and stay doubles.
        const auto i = static_cast<std::int64_t>(d);
        if (i >= 0) return static_cast<std::uint64_t>(i);
        return i;
    }
    return d;
}

// Shared by both overloads: `Src` is `const crdt::Any` or `crdt::Any`; from a
// value the caller gives up, strings and containers are moved, not copied.
template <typename Src>
Json any_to_json_impl(Src& value) {
    constexpr bool kMove = !std::is_const_v<Src>;
    return std::visit(
        [](auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, crdt::Undefined> || std::is_same_v<T, std::nullptr_t>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, bool>) {
                return v;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                if (v >= 0) return static_cast<std::uint64_t>(v);
                return v;
            } else if constexpr (std::is_same_v<T, double>) {
                return number_to_json(v);
            } else if constexpr (std::is_same_v<T, crdt::BigInt>) {
                if (v.value >= 0) return static_cast<std::uint64_t>(v.value);
                return v.value;
            } else if constexpr (std::is_same_v<T, std::string>) {
                if constexpr (kMove) return Json(std::move(v));
                else return v;
            } else if constexpr (std::is_same_v<T, crdt::Bytes>) {
                Json arr = Json::array();
                // Filling the underlying vector directly allows one reservation up front, which
                // the Json interface does not offer.
                auto& out = arr.get_ref<Json::array_t&>();
                out.reserve(v.size());
                for (std::uint8_t b : v) out.emplace_back(static_cast<std::uint64_t>(b));
                return arr;
            } else if constexpr (std::is_same_v<T, crdt::AnyArray>) {
                Json arr = Json::array();
                auto& out = arr.get_ref<Json::array_t&>();
                out.reserve(v.size());
                for (auto& e : v) out.push_back(any_to_json_impl<Src>(e));
                return arr;
            } else {
                Json obj = Json::object();
                auto& out = obj.get_ref<Json::object_t&>();
                for (auto& e : v) {
                    // A repeated key ends with its last defined value: an undefined member is
                    // skipped before the assignment, so it does not erase an earlier one.
                    if (e.value.is_undefined()) continue;
                    out.insert_or_assign(e.key, any_to_json_impl<Src>(e.value));
                }
                return obj;
            }
        },
        value.value);
}

}  // namespace

Json any_to_json(const crdt::Any& value) { return any_to_json_impl<const crdt::Any>(value); }
Json any_to_json(crdt::Any&& value) { return any_to_json_impl<crdt::Any>(value); }

std::string format_utc_millis(std::uint64_t millis) {
    if (millis > 253402300799999ULL) return {};
    const std::uint64_t ms = millis % 1000;
    const std::uint64_t secs = millis / 1000;
    const std::uint64_t sod = secs % 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    std::int64_t z = static_cast<std::int64_t>(secs / 86400) + 719468;
    // Years are counted from 1 March here, so the leap day falls last and the month arithmetic
    // needs no leap test. 951782400000 ms is day 11016: z is 730484, era 4, doe 146096, yoe 399,
    // doy 365 and mp 11, which gives d 29 and m 2 in year 1999.
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year before, so the 1999 of the example becomes
    // 2000 and the date 2000-02-29.
    if (m <= 2) ++y;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02llu:%02llu:%02llu.%03lluZ", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d),
                  static_cast<unsigned long long>(sod / 3600), static_cast<unsigned long long>(sod / 60 % 60),
                  static_cast<unsigned long long>(sod % 60), static_cast<unsigned long long>(ms));
    return buf;
}

std::uint64_t now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace vantry_host::backup
