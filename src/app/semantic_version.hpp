#pragma once
// Semantic versions ("1.4.0", "2.0.0-beta.2+build.7") and their precedence: the release
// manifest's version is offered only when it ranks above the running one. Build metadata is
// kept but never ranks.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kestrova::app_updates {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
    std::string build;                     // after "+", without it
};

// The strict form: three numbers without leading zeros, then optionally "-" and identifiers of
// [0-9A-Za-z-] (numeric ones without leading zeros), then optionally "+" and identifiers.
// Error: "invalid version `{}`: {}".
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: numbers first; a pre-release ranks below its release; identifiers compare left
// to right, numeric ones by value and below alphanumeric ones; more identifiers rank higher
// when all before are equal. Build metadata is ignored.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace kestrova::app_updates
