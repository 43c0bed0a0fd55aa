#pragma once
// Typed JSON records. A record is declared once, as a table of fields, and that one
// declaration drives reading (strict, from text), writing (compact or pretty, keys in
// declaration order) and conversion to an untyped nlohmann::json (keys in byte order).
//
//     struct Upload { std::string id; std::optional<std::string> note; std::vector<std::string> tags; };
//     constexpr auto json_record(std::type_identity<Upload>) {
//         using json::field; using enum json::Presence;
//         return json::record<Upload>("Upload",
//             field("id", &Upload::id, required),
//             field("note", &Upload::note, defaulted),
//             field("tags", &Upload::tags, defaulted));
//     }
//
// json_record is found by argument-dependent lookup, so it sits beside the struct in the
// struct's namespace. Defaults are the struct's own member initializers.
//
// A record can take the fields of a declared record it derives from at its own level, as if
// they were declared there: json::flatten<Base>() in the table stands for every field of Base,
// in Base's order; .until("x") keeps them up to and including `x`, .from("x") from `x` on, so
// that fields of the record's own can sit between two runs of them. Every field of a flattened
// base must be placed exactly once, and no key may appear twice (both checked when compiling).
//
//     struct Totals { std::uint64_t count = 0; std::uint64_t bytes = 0; };
//     struct Space : Totals { std::string name; };
//     ... json::record<Space>("Space", json::flatten<Totals>().until("count"),
//                             field("name", &Space::name), json::flatten<Totals>().from("bytes"));
//     // {"count":0,"name":"","bytes":0}
//
// Reading a record: an object whose keys may come in any order; an unknown key is skipped with
// its value (or refused, with refuse_unknown_fields()); a key twice is "duplicate field `x`";
// a required key missing is "missing field `x`"; anything but an object or an array is
// "invalid type: ..., expected struct Upload". The array form holds the values in declaration
// order; an array too short for a required position, or longer than the field count, is
// "invalid length n, expected struct Upload with N elements".
//
// Types that read and write: std::string, bool, the integer types (range-checked, named u8 ...
// i64 in errors), double (any JSON number; a non-finite value is written as 0, since null could
// not be read back), std::optional<T> (null reads as absent; absent is written as null, or left
// out with Absent::omit; a non-finite double is written as null), std::vector<T>,
// std::array<T, N>, std::map / std::unordered_map from std::string (a repeated key: the later
// entry wins; written in ascending byte order of the keys), nlohmann::json (any value, kept as
// read), std::filesystem::path (written only when valid UTF-8), and declared records. Other
// types join by specializing json::Codec (see the codecs below for the four members it needs).

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"

namespace kestrova::json {

// What a missing key (object form) or a missing position (array form) means.
enum class Presence : unsigned char {
    required,             // missing key or position: the read fails
    defaulted,            // missing key or position: the struct's default
    defaulted_in_object,  // missing key: the default; but its array position must be present
};

// How an absent optional value is written.
enum class Absent : unsigned char { write_null, omit };

template <class T, class M>
struct Field {
    std::string_view name;
    M T::*member;
    Presence presence;
    Absent absent;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member,
                            Presence presence = Presence::required,
                            Absent absent = Absent::write_null) {
    return {name, member, presence, absent};
}

// The fields of the declared record S (a base of the record whose table holds this) from key
// index `first` up to, not including, `last`. Made by json::flatten.
template <class S>
struct Flattened {
    using record_type = S;
    std::size_t first = 0;
    std::size_t last = 0;

    // From the key `key` of S on, or up to and including it.
    constexpr Flattened from(std::string_view key) const;
    constexpr Flattened until(std::string_view key) const;
};

template <class S>
constexpr Flattened<S> flatten();

template <class T, class... Fields>
struct Record {
    std::string_view name;  // "NativeDevice": errors say "struct NativeDevice"
    std::tuple<Fields...> fields;
    bool refuses_unknown_fields = false;

    // Unknown keys fail with "unknown field `x`, expected one of `a`, `b`".
    constexpr Record refuse_unknown_fields() const {
        Record copy = *this;
        copy.refuses_unknown_fields = true;
        return copy;
    }
};

template <class T, class... Fields>
constexpr Record<T, Fields...> record(std::string_view name, Fields... fields) {
    return {name, std::tuple<Fields...>(fields...)};
}

template <class T>
concept DeclaredRecord = requires { json_record(std::type_identity<T>{}); };

// Codec<T> holds, for one type:
//   static constexpr bool fallible;        whether writing can fail (WriteFault)
//   static Status read(Reader&, T&);
//   static void write(Writer&, const T&);
//   static nlohmann::json to_value(const T&, WriteFault&);
template <class T>
struct Codec;

template <class T>
inline constexpr bool is_fallible = Codec<T>::fallible;

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_signed_v<I>) {
        if constexpr (sizeof(I) == 1) return "i8";
        else if constexpr (sizeof(I) == 2) return "i16";
        else if constexpr (sizeof(I) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(I) == 1) return "u8";
        else if constexpr (sizeof(I) == 2) return "u16";
        else if constexpr (sizeof(I) == 4) return "u32";
        else return "u64";
    }
}

template <class Map>
Status read_map(Reader& reader, Map& out) {
    out.clear();
    return reader.read_object("a map", [&](std::string_view key, std::size_t) -> Status {
        std::string name(key);
        typename Map::mapped_type value{};
        if (auto status = Codec<typename Map::mapped_type>::read(reader, value); !status) {
            return status;
        }
        out.insert_or_assign(std::move(name), std::move(value));  // a repeated key: later wins
        return {};
    });
}

template <class Map, class Visit>
void for_each_sorted(const Map& map, Visit&& visit) {
    if constexpr (std::is_same_v<Map, std::map<typename Map::key_type, typename Map::mapped_type>>) {
        for (const auto& entry : map) visit(entry.first, entry.second);
    } else {
        // Hash maps come out in key order too, so equal maps give equal text.
        std::vector<const typename Map::value_type*> entries;
        entries.reserve(map.size());
        for (const auto& entry : map) entries.push_back(&entry);
        std::sort(entries.begin(), entries.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        for (const auto* entry : entries) visit(entry->first, entry->second);
    }
}

}  // namespace detail

// An untyped string value. It must stay dumpable, and nlohmann refuses to dump invalid UTF-8,
// so such bytes become U+FFFD.
inline nlohmann::json text_value(std::string_view text) {
    return is_valid_text(text) ? nlohmann::json(std::string(text)) : nlohmann::json(lossy_utf8(text));
}

template <>
struct Codec<std::string> {
    static constexpr bool fallible = false;
    static Status read(Reader& r, std::string& out) { return r.read_string(out, "a string"); }
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static nlohmann::json to_value(const std::string& v, WriteFault&) {
        return text_value(v);
    }
};

template <>
struct Codec<bool> {
    static constexpr bool fallible = false;
    static Status read(Reader& r, bool& out) { return r.read_bool(out, "a boolean"); }
    static void write(Writer& w, bool v) { w.boolean(v); }
    static nlohmann::json to_value(bool v, WriteFault&) { return v; }
};

template <class I>
    requires(std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> {
    static constexpr bool fallible = false;
    static Status read(Reader& r, I& out) { return r.read_integer(out, detail::integer_name<I>()); }
    static void write(Writer& w, I v) {
        if constexpr (std::is_signed_v<I>) w.signed_integer(v);
        else w.unsigned_integer(v);
    }
    static nlohmann::json to_value(I v, WriteFault&) {
        if constexpr (std::is_signed_v<I>) return static_cast<std::int64_t>(v);
        else return static_cast<std::uint64_t>(v);
    }
};

template <>
struct Codec<double> {
    static constexpr bool fallible = false;
    static Status read(Reader& r, double& out) { return r.read_double(out, "f64"); }
    // A non-finite value is written as 0: null would make the text unreadable for this field.
    static void write(Writer& w, double v) { w.number(std::isfinite(v) ? v : 0.0); }
    static nlohmann::json to_value(double v, WriteFault&) { return std::isfinite(v) ? v : 0.0; }
};

template <>
struct Codec<nlohmann::json> {
    static constexpr bool fallible = false;
    static Status read(Reader& r, nlohmann::json& out) { return r.read_value(out); }
    static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
    static nlohmann::json to_value(const nlohmann::json& v, WriteFault&) { return v; }
};

template <>
struct Codec<std::filesystem::path> {
    static constexpr bool fallible = true;
    static Status read(Reader& r, std::filesystem::path& out) {
        std::string_view text;
        if (auto status = r.read_string_view(text, "path string"); !status) return status;
        out = std::filesystem::path(text);
        return {};
    }
    static void write(Writer& w, const std::filesystem::path& v) {
        if (!is_valid_text(v.native())) w.fault().set("path contains invalid UTF-8 characters");
        w.string(v.native());
    }
    static nlohmann::json to_value(const std::filesystem::path& v, WriteFault& fault) {
        if (!is_valid_text(v.native())) {
            fault.set("path contains invalid UTF-8 characters");
            return nullptr;
        }
        return v.native();
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static constexpr bool fallible = Codec<T>::fallible;
    static Status read(Reader& r, std::optional<T>& out) {
        if (r.peek() == 'n') {
            out.reset();
            return r.read_null("null");
        }
        out.emplace();
        return Codec<T>::read(r, *out);
    }
    static bool writes_null(const std::optional<T>& v) {
        if (!v) return true;
        if constexpr (std::is_floating_point_v<T>) return !std::isfinite(*v);
        return false;
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (writes_null(v)) w.null();
        else Codec<T>::write(w, *v);
    }
    static nlohmann::json to_value(const std::optional<T>& v, WriteFault& fault) {
        if (writes_null(v)) return nullptr;
        return Codec<T>::to_value(*v, fault);
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static constexpr bool fallible = Codec<T>::fallible;
    static Status read(Reader& r, std::vector<T>& out) {
        out.clear();
        return r.read_array("a sequence", [&](std::size_t, std::size_t) {
            out.emplace_back();
            return Codec<T>::read(r, out.back());
        });
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& element : v) Codec<T>::write(w, element);
        w.end_array();
    }
    static nlohmann::json to_value(const std::vector<T>& v, WriteFault& fault) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : v) out.push_back(Codec<T>::to_value(element, fault));
        return out;
    }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
    static constexpr bool fallible = Codec<T>::fallible;
    static Status read(Reader& r, std::array<T, N>& out) {
        const std::string expected = fmt::format("an array of length {}", N);
        std::size_t count = 0;
        std::size_t close = 0;
        auto status = r.read_array(expected, [&](std::size_t index, std::size_t) {
            ++count;
            if (index < N) return Codec<T>::read(r, out[index]);
            return r.skip_value();
        }, &close);
        if (!status) return status;
        if (count != N) return r.error_at(close, fmt::format("invalid length {}, expected {}", count, expected));
        return {};
    }
    static void write(Writer& w, const std::array<T, N>& v) {
        w.begin_array();
        for (const auto& element : v) Codec<T>::write(w, element);
        w.end_array();
    }
    static nlohmann::json to_value(const std::array<T, N>& v, WriteFault& fault) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : v) out.push_back(Codec<T>::to_value(element, fault));
        return out;
    }
};

template <class Map>
struct MapCodec {
    using Value = typename Map::mapped_type;
    static constexpr bool fallible = Codec<Value>::fallible;
    static Status read(Reader& r, Map& out) { return detail::read_map(r, out); }
    static void write(Writer& w, const Map& v) {
        w.begin_object();
        if (w.key_order() == KeyOrder::ascending && !std::ranges::all_of(v, [](const auto& entry) {
                return is_valid_text(entry.first);
            })) {
            // As an untyped value holds them: under their written form, in its order.
            std::map<std::string, const Value*> shown;
            for (const auto& [key, value] : v) shown.insert_or_assign(lossy_utf8(key), &value);
            for (const auto& [key, value] : shown) {
                w.key(key);
                Codec<Value>::write(w, *value);
            }
        } else {
            detail::for_each_sorted(v, [&](const std::string& key, const Value& value) {
                w.key(key);
                Codec<Value>::write(w, value);
            });
        }
        w.end_object();
    }
    static nlohmann::json to_value(const Map& v, WriteFault& fault) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, value] : v) {
            out[is_valid_text(key) ? key : lossy_utf8(key)] = Codec<Value>::to_value(value, fault);
        }
        return out;
    }
};

template <class V>
struct Codec<std::map<std::string, V>> : MapCodec<std::map<std::string, V>> {};
template <class V>
struct Codec<std::unordered_map<std::string, V>> : MapCodec<std::unordered_map<std::string, V>> {};

namespace detail {

template <class T>
inline constexpr auto record_spec = json_record(std::type_identity<T>{});

template <class T>
using record_fields = std::remove_cvref_t<decltype(record_spec<T>.fields)>;

template <class E>
struct is_flattened : std::false_type {};
template <class S>
struct is_flattened<Flattened<S>> : std::true_type {};

// How many keys one entry of a table stands for.
template <class E>
constexpr std::size_t entry_width(const E& entry) {
    if constexpr (is_flattened<E>::value) return entry.last - entry.first;
    else return 1;
}

template <class T>
constexpr std::size_t key_count() {
    return std::apply([](const auto&... entries) { return (std::size_t{0} + ... + entry_width(entries)); },
                      record_spec<T>.fields);
}

// Key K of a record: the entry of its table that gives it and, for a flattened entry, the key
// index within the flattened record.
struct KeySlot {
    std::size_t entry = 0;
    std::size_t inner = 0;
};

template <class T>
constexpr std::array<KeySlot, key_count<T>()> key_slots() {
    std::array<KeySlot, key_count<T>()> slots{};
    std::size_t at = 0;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... entries) {
            const auto place = [&](const auto& entry) {
                using E = std::remove_cvref_t<decltype(entry)>;
                if constexpr (is_flattened<E>::value) {
                    for (std::size_t inner = entry.first; inner < entry.last; ++inner) slots[at++] = {index, inner};
                } else {
                    slots[at++] = {index, 0};
                }
                ++index;
            };
            (place(entries), ...);
        },
        record_spec<T>.fields);
    return slots;
}

template <class T>
inline constexpr auto record_key_slots = key_slots<T>();

template <class T, std::size_t K>
using slot_entry = std::tuple_element_t<record_key_slots<T>[K].entry, record_fields<T>>;

// The Field that declares key K of T (declared by T itself or by a flattened base).
template <class T, std::size_t K>
constexpr const auto& key_field() {
    using E = slot_entry<T, K>;
    if constexpr (is_flattened<E>::value) {
        return key_field<typename E::record_type, record_key_slots<T>[K].inner>();
    } else {
        return std::get<record_key_slots<T>[K].entry>(record_spec<T>.fields);
    }
}

// The member of `value` (a T, const or not) that key K reads and writes.
template <class T, std::size_t K, class V>
auto& key_member(V& value) {
    using E = slot_entry<T, K>;
    if constexpr (is_flattened<E>::value) {
        using S = typename E::record_type;
        static_assert(std::is_base_of_v<S, T>, "a flattened record must be a base of the record");
        using Base = std::conditional_t<std::is_const_v<V>, const S, S>;
        return key_member<S, record_key_slots<T>[K].inner>(static_cast<Base&>(value));
    } else {
        return value.*(std::get<record_key_slots<T>[K].entry>(record_spec<T>.fields).member);
    }
}

template <class T, std::size_t K>
using key_member_type = std::remove_cvref_t<decltype(key_member<T, K>(std::declval<T&>()))>;

template <class T, std::size_t... K>
constexpr bool any_fallible(std::index_sequence<K...>) {
    return (Codec<key_member_type<T, K>>::fallible || ... || false);
}

template <class T, std::size_t... K>
constexpr auto key_names(std::index_sequence<K...>) {
    return std::array<std::string_view, sizeof...(K)>{key_field<T, K>().name...};
}

template <class T>
inline constexpr auto record_key_names = key_names<T>(std::make_index_sequence<key_count<T>()>{});

// The index of `key` among the keys of S; reaching the end fails the constant evaluation.
template <class S>
constexpr std::size_t key_index(std::string_view key) {
    for (std::size_t i = 0; i < record_key_names<S>.size(); ++i) {
        if (record_key_names<S>[i] == key) return i;
    }
    throw "json::flatten names a key the flattened record does not have";
}

// Bit K set when key K must be present: as a key (positions false) or as an array position.
template <class T, std::size_t... K>
constexpr std::uint64_t presence_mask(bool positions, std::index_sequence<K...>) {
    std::uint64_t mask = 0;
    ((mask |= (positions ? key_field<T, K>().presence != Presence::defaulted
                         : key_field<T, K>().presence == Presence::required)
                  ? std::uint64_t{1} << K
                  : 0),
     ...);
    return mask;
}

template <class T>
constexpr bool keys_are_unique() {
    const auto& names = record_key_names<T>;
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = i + 1; j < names.size(); ++j) {
            if (names[i] == names[j]) return false;
        }
    }
    return true;
}

// Whether the runs of each flattened base together hold every key of that base (with unique
// keys, they then hold each exactly once).
template <class T>
constexpr bool flattened_bases_are_whole() {
    return std::apply(
        [](const auto&... entries) {
            const auto whole = [&](const auto& entry) {
                using E = std::remove_cvref_t<decltype(entry)>;
                if constexpr (!is_flattened<E>::value) {
                    return true;
                } else {
                    const auto width_of = [](const auto& other) -> std::size_t {
                        using O = std::remove_cvref_t<decltype(other)>;
                        if constexpr (std::is_same_v<O, Flattened<typename E::record_type>>) {
                            return other.last - other.first;
                        } else {
                            return 0;
                        }
                    };
                    return (std::size_t{0} + ... + width_of(entries)) == key_count<typename E::record_type>();
                }
            };
            return (true && ... && whole(entries));
        },
        record_spec<T>.fields);
}

}  // namespace detail

template <class S>
constexpr Flattened<S> flatten() {
    return {0, detail::key_count<S>()};
}

template <class S>
constexpr Flattened<S> Flattened<S>::from(std::string_view key) const {
    return {detail::key_index<S>(key), last};
}

template <class S>
constexpr Flattened<S> Flattened<S>::until(std::string_view key) const {
    return {first, detail::key_index<S>(key) + 1};
}

template <DeclaredRecord T>
struct Codec<T> {
    static constexpr const auto& spec = detail::record_spec<T>;
    static constexpr std::size_t count = detail::key_count<T>();
    using Indexes = std::make_index_sequence<count>;

    static_assert(count <= 64, "a record holds at most 64 fields");
    static_assert(detail::keys_are_unique<T>(), "a record names each key once");
    static_assert(detail::flattened_bases_are_whole<T>(), "a flattened record places every one of its fields");

    template <std::size_t K>
    using member_type = detail::key_member_type<T, K>;

    static constexpr bool fallible = detail::any_fallible<T>(Indexes{});

    static std::string expected() { return fmt::format("struct {}", spec.name); }
    static std::string expected_length() {
        return fmt::format("struct {} with {} elements", spec.name, count);
    }

    static Status read(Reader& r, T& out) {
        const char c = r.peek();
        if (c == '{') return read_object(r, out);
        if (c == '[') return read_array(r, out);
        return r.invalid_type(expected());
    }

    static void write(Writer& w, const T& v) {
        w.begin_object();
        if (w.key_order() == KeyOrder::ascending) {
            for (const std::size_t key : ascending_keys) writers[key](w, v);
        } else {
            write_keys(w, v, Indexes{});
        }
        w.end_object();
    }

    static nlohmann::json to_value(const T& v, WriteFault& fault) {
        nlohmann::json out = nlohmann::json::object();
        value_keys(out, fault, v, Indexes{});
        return out;
    }

private:
    template <std::size_t K>
    static bool omitted(const T& v) {
        if constexpr (detail::is_optional<member_type<K>>::value) {
            return detail::key_field<T, K>().absent == Absent::omit && !detail::key_member<T, K>(v).has_value();
        }
        return false;
    }

    template <std::size_t... K>
    static void write_keys(Writer& w, const T& v, std::index_sequence<K...>) {
        (write_key<K>(w, v), ...);
    }

    template <std::size_t K>
    static void write_key(Writer& w, const T& v) {
        if (omitted<K>(v)) return;
        w.key(detail::key_field<T, K>().name);
        Codec<member_type<K>>::write(w, detail::key_member<T, K>(v));
    }

    template <std::size_t... K>
    static void value_keys(nlohmann::json& out, WriteFault& fault, const T& v, std::index_sequence<K...>) {
        (value_key<K>(out, fault, v), ...);
    }

    template <std::size_t K>
    static void value_key(nlohmann::json& out, WriteFault& fault, const T& v) {
        if (omitted<K>(v)) return;
        out[std::string(detail::key_field<T, K>().name)] =
            Codec<member_type<K>>::to_value(detail::key_member<T, K>(v), fault);
    }

    template <std::size_t K>
    static Status read_field(Reader& r, T& out) {
        return Codec<member_type<K>>::read(r, detail::key_member<T, K>(out));
    }

    using FieldWriter = void (*)(Writer&, const T&);
    template <std::size_t... I>
    static constexpr std::array<FieldWriter, count> field_writers(std::index_sequence<I...>) {
        return {&write_key<I>...};
    }
    static constexpr std::array<FieldWriter, count> writers = field_writers(Indexes{});

    static constexpr const std::array<std::string_view, count>& names = detail::record_key_names<T>;
    // The key indexes in ascending byte order of the key names.
    static constexpr std::array<std::size_t, count> ascending_keys = [] {
        std::array<std::size_t, count> order{};
        for (std::size_t i = 0; i < count; ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) { return names[a] < names[b]; });
        return order;
    }();
    // The fields that must be present in the object form, and in the array form.
    static constexpr std::uint64_t required_keys = detail::presence_mask<T>(false, Indexes{});
    static constexpr std::uint64_t required_positions = detail::presence_mask<T>(true, Indexes{});

    static std::string_view name(std::size_t index) { return names[index]; }

    // For each key index, the index of the key after it in ascending order (count after the
    // last); the first key in that order at [count].
    static constexpr std::array<std::size_t, count + 1> ascending_next = [] {
        std::array<std::size_t, count + 1> next{};
        std::size_t before = count;
        for (const std::size_t key : ascending_keys) {
            next[before] = key;
            before = key;
        }
        next[before] = count;
        return next;
    }();

    // Index of the field named `key`, or -1. `previous` is the index of the key read just
    // before (-1 for the first): texts we write hold their keys as declared or ascending, so
    // the key after it in either order is looked at first.
    static int find(std::string_view key, int previous) {
        const std::size_t declared = previous < 0 ? 0 : static_cast<std::size_t>(previous) + 1;
        if (declared < count && names[declared] == key) return static_cast<int>(declared);
        const std::size_t ascending = ascending_next[previous < 0 ? count : static_cast<std::size_t>(previous)];
        if (ascending < count && names[ascending] == key) return static_cast<int>(ascending);
        for (std::size_t i = 0; i < count; ++i) {
            if (names[i] == key) return static_cast<int>(i);
        }
        return -1;
    }

    using FieldReader = Status (*)(Reader&, T&);
    template <std::size_t... I>
    static constexpr std::array<FieldReader, count> field_readers(std::index_sequence<I...>) {
        return {&read_field<I>...};
    }
    static constexpr std::array<FieldReader, count> readers = field_readers(Indexes{});

    static Status read_index(Reader& r, T& out, std::size_t index) { return readers[index](r, out); }

    static std::string unknown_field_text(std::string_view key) {
        std::string list;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) list += (count == 2) ? " or " : ", ";
            list += fmt::format("`{}`", name(i));
        }
        if (count == 0) return fmt::format("unknown field `{}`, there are no fields", key);
        return fmt::format("unknown field `{}`, expected {}{}", key, count > 2 ? "one of " : "", list);
    }

    static Status read_object(Reader& r, T& out) {
        std::uint64_t seen = 0;
        std::size_t close = 0;
        int previous = -1;
        auto status = r.read_object(
            "", [&](std::string_view key, std::size_t key_offset) -> Status {
                const int index = find(key, previous);
                previous = index;
                if (index < 0) {
                    if (spec.refuses_unknown_fields) return r.error_at(key_offset, unknown_field_text(key));
                    return r.skip_value();
                }
                const std::uint64_t bit = std::uint64_t{1} << index;
                if (seen & bit) return r.error_at(key_offset, fmt::format("duplicate field `{}`", key));
                seen |= bit;
                return read_index(r, out, static_cast<std::size_t>(index));
            },
            &close);
        if (!status) return status;
        if (const std::uint64_t missing = required_keys & ~seen; missing != 0) {
            return r.error_at(close, fmt::format("missing field `{}`", name(std::countr_zero(missing))));
        }
        return {};
    }

    static Status read_array(Reader& r, T& out) {
        std::size_t length = 0;
        std::size_t close = 0;
        auto status = r.read_array(
            "", [&](std::size_t index, std::size_t) -> Status {
                ++length;
                if (index < count) return read_index(r, out, index);
                return r.skip_value();
            },
            &close);
        if (!status) return status;
        const std::uint64_t given = length >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1;
        if ((required_positions & ~given) != 0 || length > count) {
            return r.error_at(close, fmt::format("invalid length {}, expected {}", length, expected_length()));
        }
        return {};
    }
};

// Reads one whole text as a T: nothing but white space may follow the value.
template <class T>
Result<T> read(std::string_view text, const ReadOptions& options = {}) {
    if (auto status = check_size(text, options.max_bytes); !status) return fail(std::move(status.error()));
    Reader reader(text, options.max_depth);
    T value{};
    if (auto status = Codec<T>::read(reader, value); !status) return fail(std::move(status.error()));
    if (auto status = reader.finish(); !status) return fail(std::move(status.error()));
    return value;
}

namespace detail {

template <class T>
auto write_text(const T& value, Style style, KeyOrder order = KeyOrder::declared) {
    Writer writer(style, order);
    Codec<T>::write(writer, value);
    if constexpr (is_fallible<T>) {
        if (writer.fault()) return Result<std::string>(fail(std::move(*writer.fault().text)));
        return Result<std::string>(writer.take());
    } else {
        return writer.take();
    }
}

}  // namespace detail

// Compact text (no white space). std::string, or Result<std::string> for a fallible type.
template <class T>
auto write(const T& value) {
    return detail::write_text(value, Style::compact);
}

// Pretty text, the layout of nlohmann's dump(2).
template <class T>
auto write_pretty(const T& value) {
    return detail::write_text(value, Style::pretty);
}

// Compact text with the keys of records too in ascending byte order: the same text as the
// compact dump of to_value(value), without building the untyped value.
template <class T>
auto write_ascending(const T& value) {
    return detail::write_text(value, Style::compact, KeyOrder::ascending);
}

// The untyped value (object keys in ascending byte order). nlohmann::json, or
// Result<nlohmann::json> for a fallible type.
template <class T>
auto to_value(const T& value) {
    WriteFault fault;
    nlohmann::json out = Codec<T>::to_value(value, fault);
    if constexpr (is_fallible<T>) {
        if (fault) return Result<nlohmann::json>(kestrova::fail(std::move(*fault.text)));
        return Result<nlohmann::json>(std::move(out));
    } else {
        return out;
    }
}

}  // namespace kestrova::json
