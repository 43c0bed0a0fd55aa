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
    static_assert(sizeof...(Fields) <= 64, "a record holds at most 64 fields");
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
        detail::for_each_sorted(v, [&](const std::string& key, const Value& value) {
            w.key(key);
            Codec<Value>::write(w, value);
        });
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

template <class T, std::size_t I>
using record_member = std::remove_cvref_t<
    decltype(std::declval<T&>().*(std::get<I>(std::declval<record_fields<T>>()).member))>;

template <class T, std::size_t... I>
constexpr bool any_fallible(std::index_sequence<I...>) {
    return (Codec<record_member<T, I>>::fallible || ... || false);
}

template <class T, std::size_t... I>
constexpr auto field_names(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(record_spec<T>.fields).name...};
}

// Bit I set when field I must be present: as a key (positions false) or as an array position.
template <class T, std::size_t... I>
constexpr std::uint64_t presence_mask(bool positions, std::index_sequence<I...>) {
    std::uint64_t mask = 0;
    ((mask |= (positions ? std::get<I>(record_spec<T>.fields).presence != Presence::defaulted
                         : std::get<I>(record_spec<T>.fields).presence == Presence::required)
                  ? std::uint64_t{1} << I
                  : 0),
     ...);
    return mask;
}

}  // namespace detail

template <DeclaredRecord T>
struct Codec<T> {
    static constexpr const auto& spec = detail::record_spec<T>;
    static constexpr std::size_t count = std::tuple_size_v<detail::record_fields<T>>;
    using Indexes = std::make_index_sequence<count>;

    template <std::size_t I>
    using member_type = detail::record_member<T, I>;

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
        std::apply([&](const auto&... f) { (write_field(w, f, v), ...); }, spec.fields);
        w.end_object();
    }

    static nlohmann::json to_value(const T& v, WriteFault& fault) {
        nlohmann::json out = nlohmann::json::object();
        std::apply([&](const auto&... f) { (value_field(out, fault, f, v), ...); }, spec.fields);
        return out;
    }

private:
    template <class F>
    static bool omitted(const F& f, const T& v) {
        using M = std::remove_cvref_t<decltype(v.*(f.member))>;
        if constexpr (detail::is_optional<M>::value) {
            return f.absent == Absent::omit && !(v.*(f.member)).has_value();
        }
        return false;
    }

    template <class F>
    static void write_field(Writer& w, const F& f, const T& v) {
        if (omitted(f, v)) return;
        using M = std::remove_cvref_t<decltype(v.*(f.member))>;
        w.key(f.name);
        Codec<M>::write(w, v.*(f.member));
    }

    template <class F>
    static void value_field(nlohmann::json& out, WriteFault& fault, const F& f, const T& v) {
        if (omitted(f, v)) return;
        using M = std::remove_cvref_t<decltype(v.*(f.member))>;
        out[std::string(f.name)] = Codec<M>::to_value(v.*(f.member), fault);
    }

    template <std::size_t I>
    static Status read_field(Reader& r, T& out) {
        using M = member_type<I>;
        return Codec<M>::read(r, out.*(std::get<I>(spec.fields).member));
    }

    static constexpr std::array<std::string_view, count> names = detail::field_names<T>(Indexes{});
    // The fields that must be present in the object form, and in the array form.
    static constexpr std::uint64_t required_keys = detail::presence_mask<T>(false, Indexes{});
    static constexpr std::uint64_t required_positions = detail::presence_mask<T>(true, Indexes{});

    static std::string_view name(std::size_t index) { return names[index]; }

    // Index of the field named `key`, or -1.
    static int find(std::string_view key) {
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
        auto status = r.read_object(
            "", [&](std::string_view key, std::size_t key_offset) -> Status {
                const int index = find(key);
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
auto write_text(const T& value, Style style) {
    Writer writer(style);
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
