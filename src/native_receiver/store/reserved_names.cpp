/*
 * Compares names with the reserved ones, and tells whether a resource record's stored path leads
 * to a given directory entry. Both forms of records_resource_file look up the given file once,
 * then walk the records until one matches. A record is matched first by the last part of its path,
 * then by device and inode number.
 */
#include "native_receiver/store/reserved_names.hpp"

#include <algorithm>
#include <optional>

#include <sys/stat.h>

#include "common/fault_injection.hpp"
#include "common/text.hpp"

namespace kestrova::native_receiver {
namespace {

// The entry itself, a link not followed: deleting or moving a link never touches its target.
std::optional<struct stat> entry_at(const std::filesystem::path& path) {
    struct stat st;
    // c_str() ends at the first NUL, so a path holding one would name another entry. Any lstat
    // failure, not only a missing entry, gives nothing.
    if (sys::has_nul(path) || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// "/a/b//" gives "b"; a lone "/" keeps its slash in the loop and gives an empty name.
std::string_view last_component(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Only records of that name are looked at on disk, so a large store costs no more than a walk
// over its texts.
bool names_entry(const NativeResource& resource, std::string_view name, const struct stat& target) {
    if (!resource.final_path || !eq_ignore_ascii_case(last_component(*resource.final_path), name)) return false;
    const auto recorded = entry_at(std::filesystem::path(*resource.final_path));
    return recorded && recorded->st_dev == target.st_dev && recorded->st_ino == target.st_ino;
}

}  // namespace

bool is_reserved_top_level_name(std::string_view name) {
    return std::any_of(reserved_top_level_names.begin(), reserved_top_level_names.end(),
                       [name](std::string_view reserved) { return eq_ignore_ascii_case(name, reserved); });
}

bool records_resource_file(const std::unordered_map<std::string, NativeResource>& resources,
                           const std::filesystem::path& file) {
    const auto target = entry_at(file);
    if (!target) return false;
    const std::string name = file.filename().native();
    for (const auto& [id, resource] : resources) {
        if (names_entry(resource, name, *target)) return true;
    }
    return false;
}

bool records_resource_file(const NativeResourceRecords& resources, const std::filesystem::path& file) {
    const auto target = entry_at(file);
    if (!target) return false;
    const std::string name = file.filename().native();
    bool found = false;
    resources.for_each([&](std::string_view, const NativeResource& resource) {
        // Overwritten for each record, so a match survives only because returning false ends the
        // walk there.
        found = names_entry(resource, name, *target);
        return !found;
    });
    return found;
}

}  // namespace kestrova::native_receiver
