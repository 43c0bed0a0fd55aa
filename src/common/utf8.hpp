#pragma once
// UTF-8 validity and lossy display: bytes that are not valid UTF-8 become U+FFFD.

#include <string>
#include <string_view>

namespace kestrova {

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid subsequence becomes one U+FFFD (the usual "substitution of
// maximal subparts" practice), so "a\xff\xfeb" shows as "a\uFFFD\uFFFDb".
std::string lossy_utf8(std::string_view bytes);

}  // namespace kestrova
