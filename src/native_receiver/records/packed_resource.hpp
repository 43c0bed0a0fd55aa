#pragma once
// The compact form of a resource that no longer changes: one allocation holding its key and
// fields, the texts packed after their lengths. Read back it gives exactly the fields it was
// made of, whatever they hold; only the usual forms take less room:
//   - a digest of 64 lower-case hex digits is kept as its 32 bytes,
//   - a time of the form "YYYY-MM-DDTHH:MM:SSZ" as its seconds,
//   - the texts many records share (upload ids, types, states, years, months, album titles,
//     the folders of paths) once in a TextPool, each record holding their number,
//   - the resource id, the asset id and the paths by how they follow from the key and the
//     other fields (the id is the key, the asset id starts it, the staging path is a folder,
//     the upload id and the key, the stored path a folder and the relative path),
//   - counts equal to the size, and times derived from other times, by a flag.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "native_receiver/records/resource.hpp"

namespace kestrova::native_receiver {

// Texts kept once and named by their number. Only ever grows: a number handed out stays valid
// for the pool and every copy of it.
class TextPool {
public:
    TextPool() = default;
    TextPool(const TextPool& other);
    TextPool& operator=(const TextPool& other);
    TextPool(TextPool&&) noexcept = default;
    TextPool& operator=(TextPool&&) noexcept = default;

    std::uint32_t intern(std::string_view text);
    std::optional<std::uint32_t> number_of(std::string_view text) const;
    std::string_view at(std::uint32_t number) const { return texts_[number]; }
    std::size_t size() const noexcept { return texts_.size(); }

private:
    std::deque<std::string> texts_;  // a deque, so the views below stay valid as it grows
    std::unordered_map<std::string_view, std::uint32_t> numbers_;
};

// The packed record: its own length, the key, then the fields.
using PackedResource = std::unique_ptr<unsigned char[]>;

PackedResource pack_resource(std::string_view key, const NativeResource& resource, TextPool& pool);
// The same with the numbers of pooled texts given by `number` (packing on several threads).
using TextNumbering = std::function<std::uint32_t(std::string_view)>;
PackedResource pack_resource(std::string_view key, const NativeResource& resource, const TextNumbering& number);
// Fills `into` (reusing its texts' storage, so a walk over many records allocates little).
void unpack_resource(const unsigned char* packed, const TextPool& pool, NativeResource& into);
std::string_view packed_key(const unsigned char* packed);
// The pool's number of the record's upload id, read without unpacking the record.
std::uint32_t packed_upload_number(const unsigned char* packed);
// The record's state (a view into the pool) and its staging path, without the other fields.
std::string_view unpack_status_and_staging_path(const unsigned char* packed, const TextPool& pool, std::string& temp_path);
std::size_t packed_size(const unsigned char* packed);

}  // namespace kestrova::native_receiver
