#pragma once
// Taking a command's JSON arguments. A command declares its arguments as a record of its own,
// one field per camelCase key, in the order the command takes them:
//
//     struct SpaceArguments { std::string space_id; std::optional<std::string> title; };
//     constexpr auto json_record(std::type_identity<SpaceArguments>) {
//         using T = SpaceArguments;
//         return json::record<T>("SpaceArguments", json::field("spaceId", &T::space_id),
//                                json::field("title", &T::title));
//     }
//
// A std::optional field is an optional key (absent or null: none); every other field is
// required. A present value is read by the strict reader as the field's type (text, boolean,
// the unsigned integers, lists, whole records), so its reason is the reader's text; a type with
// a `from_command` reader of its own (the settings record) is read by that. Keys the record
// does not name are ignored.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace kestrova::commands {

// "invalid args `{key}` for command `{command}`: {reason}".
std::string invalid_arguments_text(std::string_view key, std::string_view command, std::string_view reason);
// "command {command} missing required key {key}".
std::string missing_key_reason(std::string_view command, std::string_view key);

// A command without arguments; whatever it is given is ignored.
struct NoArguments {};

constexpr auto json_record(std::type_identity<NoArguments>) { return json::record<NoArguments>("NoArguments"); }

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The compact text of a value the shell parsed, for the strict reader; the reader's own failure
// for a value that cannot be written (a text built in code with invalid UTF-8).
Result<std::string> argument_text(const nlohmann::json& value);

template <class T>
Result<T> read_argument_value(const nlohmann::json& value) {
    if constexpr (requires { { T::from_command(value) } -> std::same_as<Result<T>>; }) {
        return T::from_command(value);
    } else {
        auto text = argument_text(value);
        if (!text) return fail(std::move(text.error()));
        return json::read<T>(*text, json::ReadOptions{.max_depth = json::default_max_depth});
    }
}

// Reads one field into `out`; false (with `error` set) when the argument cannot be taken.
template <class M>
bool take_argument(std::string_view command, const nlohmann::json& arguments, std::string_view key, M& out,
                   std::string& error) {
    const nlohmann::json* value = nullptr;
    if (arguments.is_object()) {
        const auto found = arguments.find(std::string(key));
        if (found != arguments.end()) value = &*found;
    }
    if constexpr (is_optional<M>::value) {
        if (!value || value->is_null()) {
            out.reset();
            return true;
        }
        auto read = read_argument_value<typename M::value_type>(*value);
        if (!read) {
            error = invalid_arguments_text(key, command, read.error());
            return false;
        }
        out = std::move(*read);
        return true;
    } else {
        if (!value) {
            error = invalid_arguments_text(key, command, missing_key_reason(command, key));
            return false;
        }
        auto read = read_argument_value<M>(*value);
        if (!read) {
            error = invalid_arguments_text(key, command, read.error());
            return false;
        }
        out = std::move(*read);
        return true;
    }
}

}  // namespace detail

// The command's arguments, taken field by field in declaration order: the first that cannot be
// taken is the rejection text.
template <json::DeclaredRecord A>
Result<A> take_arguments(std::string_view command, const nlohmann::json& arguments) {
    A out{};
    std::string error;
    const bool taken = std::apply(
        [&](const auto&... fields) {
            return (detail::take_argument(command, arguments, fields.name, out.*(fields.member), error) && ...);
        },
        json::detail::record_spec<A>.fields);
    if (!taken) return fail(std::move(error));
    return out;
}

}  // namespace kestrova::commands
