#pragma once
// Figures of the upload protocol that the phone sees in every manifest answer.

#include <cstdint>
#include <string_view>

namespace kestrova::native_receiver::uploads {

// The largest chunk body; equal to the body limit of a chunk request.
inline constexpr std::uint64_t CHUNK_SIZE = 16ULL * 1024 * 1024;
// Free space that must remain once everything still owed has arrived.
inline constexpr std::uint64_t STORAGE_SAFETY_RESERVE_BYTES = 2ULL * 1024 * 1024 * 1024;
// The largest byte total the capacity check takes before the reserve is added to it.
inline constexpr std::uint64_t LARGEST_CAPACITY_TOTAL = 18446744071562067967ULL;
static_assert(LARGEST_CAPACITY_TOTAL == UINT64_MAX - STORAGE_SAFETY_RESERVE_BYTES);

inline constexpr std::size_t MAX_MANIFEST_RESOURCES = 1000;
inline constexpr std::string_view DEFAULT_DEVICE_NAME = "Kestrova iPhone";
inline constexpr std::string_view DEFAULT_FILENAME = "resource.bin";
inline constexpr std::string_view UNKNOWN_TEXT = "unknown";

}  // namespace kestrova::native_receiver::uploads
