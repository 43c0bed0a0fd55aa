/*
 * Parses semantic versions and orders them. The parser works from the right: it cuts off the build
 * metadata, then the pre-release, and requires three numbers in what remains. compare_versions
 * relies on the parser having refused leading zeros, and it ignores the build metadata, so
 * versions that differ only there compare equal.
 */
#include "app/semantic_version.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace kestrova::app_updates {
namespace {

bool is_digits(std::string_view text) {
    // all_of is true for an empty range, so emptiness is tested separately.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    // Empty parts are kept, so "1..2" gives "1", "" and "2", and empty text gives one empty part;
    // the callers' checks then refuse them. The views point into `text`.
    for (;;) {
        const auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

Result<std::uint64_t> number(std::string_view text) {
    if (!is_digits(text)) return fail("a version number is not a number");
    // "0" passes, "01" does not.
    if (text.size() > 1 && text[0] == '0') return fail("a number has a leading zero");
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports values beyond 18446744073709551615 instead of wrapping.
    if (ec != std::errc() || end != text.data() + text.size()) return fail("a number is too large");
    return value;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    auto invalid = [&](std::string_view why) { return fail(fmt::format("invalid version `{}`: {}", text, why)); };
    SemanticVersion version;
    std::string_view rest = text;
    // The plus is sought before the dash because build metadata may contain dashes: in "1.0.0+a-b"
    // the "-b" is not a pre-release. A second plus fails the identifier check.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        const std::string_view build = rest.substr(plus + 1);
        for (const auto part : split_dots(build)) {
            if (!is_identifier(part)) return invalid("the build metadata is malformed");
        }
        version.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    // The first dash starts the pre-release and later ones belong to it, so "1.0.0-rc-1" has the
    // single identifier "rc-1".
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (const auto part : split_dots(rest.substr(dash + 1))) {
            if (!is_identifier(part)) return invalid("the pre-release is malformed");
            // Only pre-release numbers need this check; build metadata such as "001" is accepted,
            // since it is never compared.
            if (is_digits(part) && part.size() > 1 && part[0] == '0') {
                return invalid("a numeric pre-release identifier has a leading zero");
            }
            version.pre_release.emplace_back(part);
        }
        rest = rest.substr(0, dash);
    }
    const auto core = split_dots(rest);
    if (core.size() != 3) return invalid("it does not have three numbers");
    std::uint64_t* const fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto value = number(core[i]);
        if (!value) return invalid(value.error());
        *fields[i] = *value;
    }
    return version;
}

std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // true orders above false, so the version without a pre-release is the greater: 1.0.0 comes
    // after 1.0.0-beta. Two plain versions are equal here.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        return a.pre_release.empty() <=> b.pre_release.empty();
    }
    const std::size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < shared; ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        const bool x_numeric = is_digits(x);
        const bool y_numeric = is_digits(y);
        // Comparing lengths first puts "9" before "10", which plain text order would reverse, and
        // needs no conversion that could overflow.
        if (x_numeric && y_numeric) {
            // Without leading zeros, a longer number is larger; equal lengths compare as text.
            if (auto c = x.size() <=> y.size(); c != 0) return c;
            if (auto c = x.compare(y) <=> 0; c != 0) return c;
        } else if (x_numeric != y_numeric) {
            // A numeric identifier ranks below one with letters or dashes: 1.0.0-1 comes before
            // 1.0.0-alpha.
            return x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // With all shared identifiers equal, the longer list is greater: "beta" comes before "beta.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace kestrova::app_updates
