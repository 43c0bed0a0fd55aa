/*
 * Works out where a received resource is filed in the archive, and checks a filed one before it is
 * restored. A date is chosen from the best source that parses, the archive rule turns it into a
 * folder, the name is shortened so that later suffixes fit, and a search steps past names in use.
 * The caller carries the values between these steps. Nothing is created on disk, so a path is free
 * only as of the moment it was looked at.
 */
#include "native_receiver/uploads/archive_placement.hpp"

#include <climits>

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/identifiers.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "native_receiver/core/crash_recovery.hpp"
#include "native_receiver/store/reserved_names.hpp"

namespace kestrova::native_receiver::uploads {
namespace {

namespace fs = std::filesystem;

// stat follows links, so a link whose target is missing counts as absent, as does a path with a
// NUL byte.
bool exists_following_links(const fs::path& path) {
    struct stat st;
    return !sys::has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

// lstat looks at the entry itself, so a dangling link occupies its name. A path with a NUL byte
// counts as taken, the reverse of exists_following_links.
bool name_taken(const fs::path& path) {
    struct stat st;
    return sys::has_nul(path) || ::lstat(path.c_str(), &st) == 0;
}

// The suffixes a unique name adds: "-9999" before the extension at most, or "-file-" and 32
// hex digits in place of the extension.
constexpr std::string_view RANDOM_NAME_PREFIX = "file";
constexpr std::size_t NUMBERED_SUFFIX_MAX_BYTES = 5;
constexpr std::size_t RANDOM_SUFFIX_BYTES = 1 + RANDOM_NAME_PREFIX.size() + 1 + 32;
constexpr std::size_t STEM_MAX_BYTES = NAME_MAX - RANDOM_SUFFIX_BYTES;
constexpr std::size_t EXTENSION_MAX_BYTES = 32;  // the dot included
// Where NAME_MAX is 255, the random suffix takes 1 + 4 + 1 + 32 = 38 bytes and leaves 217 for the
// stem; 217 + 32 + 5 = 254 still fits.
static_assert(STEM_MAX_BYTES + EXTENSION_MAX_BYTES + NUMBERED_SUFFIX_MAX_BYTES <= NAME_MAX);

// At most `limit` bytes of the text, never ending inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[cut] is the first byte left out. For "aé" (61 C3 A9) and limit 2 it is the continuation
    // byte A9, so the cut moves back to 1 and only "a" remains.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

// Tries the wanted path, then numbers 1 to 9999, then a random name. The callers differ only in
// what counts as taken on disk.
template <class Taken>
Result<fs::path> first_free_path(const fs::path& wanted, const fs::path& backup_root, Taken taken_on_disk) {
    const fs::path folder = wanted.parent_path();
    const auto below_root = path_below(folder, backup_root);
    // Reserved names matter only directly in the root; in a deeper folder the same name may be
    // used.
    const bool top_level = below_root && below_root->empty();
    const auto taken = [&](const fs::path& candidate) {
        return taken_on_disk(candidate) || (top_level && is_reserved_top_level_name(candidate.filename().native()));
    };
    if (!taken(wanted)) return wanted;
    const std::string stem_text = wanted.stem().string();
    // Affects only the alternatives: a wanted path that is free was already returned unchanged.
    const std::string stem = stem_text.empty() || !is_valid_utf8(stem_text) ? std::string("resource") : stem_text;
    std::optional<std::string> extension;
    // A name ending in a bare dot, such as "photo.", has the extension "." and is treated as
    // having none: "photo-1".
    if (const std::string dotted = wanted.extension().string(); dotted.size() > 1 && is_valid_utf8(dotted)) {
        extension = dotted.substr(1);
    }
    for (int n = 1; n <= 9999; ++n) {
        // "IMG.jpg" becomes "IMG-1.jpg", and "a.tar.gz" becomes "a.tar-1.gz", since only the last
        // dot splits.
        const fs::path candidate =
            folder / (extension ? fmt::format("{}-{}.{}", stem, n, *extension) : fmt::format("{}-{}", stem, n));
        if (!taken(candidate)) return candidate;
    }
    auto id = secure_random_id(RANDOM_NAME_PREFIX);
    if (!id) return fail(std::move(id.error()));
    // Relies on the random digits for uniqueness and is not looked up on disk.
    return folder / fmt::format("{}-{}", stem, *id);
}

std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

}  // namespace

std::pair<StorageDateParts, std::string_view> choose_storage_date(const NativeResource& resource,
                                                                  const NativeUpload& upload, std::string_view now) {
    // Both parts are needed: a year without a month falls through to captured_at, as does a pair
    // that does not parse.
    if (resource.captured_year && resource.captured_month) {
        if (auto parts = parse_year_month(*resource.captured_year, *resource.captured_month)) {
            return {std::move(*parts), storage_date_source::captured_year_month};
        }
    }
    if (auto parts = parse_iso8601_year_month(optional_view(resource.captured_at))) {
        return {std::move(*parts), storage_date_source::captured_at};
    }
    if (auto parts = parse_iso8601_year_month(upload.created_at)) {
        return {std::move(*parts), storage_date_source::upload_created_at};
    }
    if (auto parts = parse_iso8601_year_month(now)) return {std::move(*parts), storage_date_source::receiver_now};
    return {StorageDateParts{"unknown-year", "unknown-month"}, storage_date_source::unknown};
}

fs::path archive_directory_for_rule(const fs::path& backup_root, const StorageDateParts& date,
                                    std::string_view archive_rule) {
    const std::string_view rule = normalize_archive_rule(archive_rule);
    if (rule == "flat") return backup_root;
    if (rule == "yyyy") return backup_root / date.year;
    // Whatever the normalized rule is, if neither of the two above, files by year and month.
    return backup_root / date.year / date.month;
}

std::string fitted_file_name(std::string_view name) {
    // Split as unique_path splits: at the last dot, unless that begins the name.
    const std::size_t extension_bytes = fs::path(name).extension().native().size();
    // The first test leaves room for the random suffix, the second for a numbered one. With
    // NAME_MAX 255, a 250-byte name ending in ".jpg" has a 246-byte stem and is cut to 217 + 4 =
    // 221 bytes.
    if (name.size() - extension_bytes <= STEM_MAX_BYTES && name.size() + NUMBERED_SUFFIX_MAX_BYTES <= NAME_MAX) {
        return std::string(name);
    }
    // An extension over the limit counts as part of the stem and is cut with it.
    const std::string_view extension =
        extension_bytes <= EXTENSION_MAX_BYTES ? name.substr(name.size() - extension_bytes) : std::string_view();
    const std::string_view stem = name.substr(0, name.size() - extension.size());
    return std::string(utf8_prefix(stem, STEM_MAX_BYTES)) + std::string(extension);
}

Result<fs::path> unique_path(const fs::path& wanted, const fs::path& backup_root) {
    return first_free_path(wanted, backup_root, exists_following_links);
}

Result<fs::path> unoccupied_path(const fs::path& wanted, const fs::path& backup_root) {
    return first_free_path(wanted, backup_root, name_taken);
}

HttpResult<fs::path> verified_resource_path(const NativeResource& resource, const fs::path& backup_root) {
    if (resource.status != resource_status::verified) {
        return http_fail(HttpError::forbidden("restore resource is not verified"));
    }
    if (!resource.final_path || trim(*resource.final_path).empty()) {
        return http_fail(HttpError::not_found("restore resource file is missing"));
    }
    std::error_code ec;
    // Both paths are made canonical, so links and ".." are resolved before the containment test
    // compares them. A missing file already fails here.
    const fs::path file = fs::canonical(fs::path(*resource.final_path), ec);
    if (ec) return http_fail(HttpError::not_found("restore resource file is unavailable"));
    const fs::path root = fs::canonical(backup_root, ec);
    if (ec) return http_fail(HttpError::not_found("backup space is unavailable"));
    if (!path_below(file, root)) return http_fail(HttpError::forbidden("restore resource is outside the backup space"));
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return http_fail(HttpError::internal(IoError::last_os_error()));
    // Only type and size are compared, not the content.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != resource.size) {
        return http_fail(HttpError::forbidden("restore resource size no longer matches the verified backup"));
    }
    return file;
}

}  // namespace kestrova::native_receiver::uploads
