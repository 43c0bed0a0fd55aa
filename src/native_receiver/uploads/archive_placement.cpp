#include "native_receiver/uploads/archive_placement.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/identifiers.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "native_receiver/core/crash_recovery.hpp"

namespace kestrova::native_receiver::uploads {
namespace {

namespace fs = std::filesystem;

bool exists_following_links(const fs::path& path) {
    struct stat st;
    return !sys::has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

bool name_taken(const fs::path& path) {
    struct stat st;
    return sys::has_nul(path) || ::lstat(path.c_str(), &st) == 0;
}

template <class Taken>
Result<fs::path> first_free_path(const fs::path& wanted, Taken taken) {
    if (!taken(wanted)) return wanted;
    const fs::path folder = wanted.parent_path();
    const std::string stem_text = wanted.stem().string();
    const std::string stem = stem_text.empty() || !is_valid_utf8(stem_text) ? std::string("resource") : stem_text;
    std::optional<std::string> extension;
    if (const std::string dotted = wanted.extension().string(); dotted.size() > 1 && is_valid_utf8(dotted)) {
        extension = dotted.substr(1);
    }
    for (int n = 1; n <= 9999; ++n) {
        const fs::path candidate =
            folder / (extension ? fmt::format("{}-{}.{}", stem, n, *extension) : fmt::format("{}-{}", stem, n));
        if (!taken(candidate)) return candidate;
    }
    auto id = secure_random_id("file");
    if (!id) return fail(std::move(id.error()));
    return folder / fmt::format("{}-{}", stem, *id);
}

std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

}  // namespace

std::pair<StorageDateParts, std::string_view> choose_storage_date(const NativeResource& resource,
                                                                  const NativeUpload& upload, std::string_view now) {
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
    return backup_root / date.year / date.month;
}

Result<fs::path> unique_path(const fs::path& wanted) { return first_free_path(wanted, exists_following_links); }

Result<fs::path> unoccupied_path(const fs::path& wanted) { return first_free_path(wanted, name_taken); }

HttpResult<fs::path> verified_resource_path(const NativeResource& resource, const fs::path& backup_root) {
    if (resource.status != resource_status::verified) {
        return http_fail(HttpError::forbidden("restore resource is not verified"));
    }
    if (!resource.final_path || trim(*resource.final_path).empty()) {
        return http_fail(HttpError::not_found("restore resource file is missing"));
    }
    std::error_code ec;
    const fs::path file = fs::canonical(fs::path(*resource.final_path), ec);
    if (ec) return http_fail(HttpError::not_found("restore resource file is unavailable"));
    const fs::path root = fs::canonical(backup_root, ec);
    if (ec) return http_fail(HttpError::not_found("backup space is unavailable"));
    if (!path_below(file, root)) return http_fail(HttpError::forbidden("restore resource is outside the backup space"));
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return http_fail(HttpError::internal(IoError::last_os_error()));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != resource.size) {
        return http_fail(HttpError::forbidden("restore resource size no longer matches the verified backup"));
    }
    return file;
}

}  // namespace kestrova::native_receiver::uploads
