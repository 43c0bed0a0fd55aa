/*
 * Turns a resource id into an address the webview can play. The receiver is asked for a listing,
 * the entry for the id is picked out of it, and its file on disk is compared with what the entry
 * records. The session token is read before the request and again after the file checks, and the
 * two must agree. Admission comes last because it cannot be undone: session, library root and the
 * presence of an admission function are all settled first.
 */
#include "desktop/library/video_preview_source.hpp"

#include <sys/stat.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "desktop/receivers/library_query.hpp"
#include "desktop/receivers/allowed_roots.hpp"
#include "desktop/receivers/receiver_addresses.hpp"
#include "desktop/receivers/receiver_client.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;

// The listing is requested once, at offset 0 with this limit, so an entry the answer leaves out
// counts as unavailable.
constexpr std::uint32_t SEARCH_LIMIT = 200;
constexpr std::array<std::string_view, 3> PREVIEW_EXTENSIONS = {"mov", "mp4", "m4v"};

bool has_preview_extension(const fs::path& path) {
    const std::string extension = path.extension().string();
    // The extension includes its dot: "clip.MOV" gives ".MOV", which is compared as "mov". A name
    // without an extension gives an empty string and "clip." gives a lone dot; both are shorter
    // than 2.
    if (extension.size() < 2 || !is_valid_utf8(extension)) return false;
    const std::string lowered = ascii_lowercase(std::string_view(extension).substr(1));
    for (const auto candidate : PREVIEW_EXTENSIONS) {
        if (lowered == candidate) return true;
    }
    return false;
}

// The first entry with exactly this id and the status "verified".
const nlohmann::json* verified_entry(const nlohmann::json& listing, std::string_view resource_id) {
    if (!listing.is_object()) return nullptr;
    const auto resources = listing.find("resources");
    if (resources == listing.end() || !resources->is_array()) return nullptr;
    for (const auto& entry : *resources) {
        // A malformed entry is skipped rather than failing the whole listing.
        if (!entry.is_object()) continue;
        const auto id = entry.find("resource_id");
        const auto status = entry.find("status");
        // The end() tests must stay ahead of the value tests, since an entry may lack either key.
        if (id != entry.end() && id->is_string() && *id == resource_id && status != entry.end() &&
            status->is_string() && *status == "verified") {
            // Points into `listing`, so the caller has to keep the listing alive while it uses the
            // entry.
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

Result<fs::path> verified_video_preview_path(const nlohmann::json& resource) {
    // For a value that is not an object, end() merely fills the iterator; the next condition
    // rejects the value before the iterator is used.
    const auto final_path = resource.is_object() ? resource.find("final_path") : resource.end();
    if (!resource.is_object() || final_path == resource.end() || !final_path->is_string() ||
        final_path->get_ref<const std::string&>().empty()) {
        return fail("verified video has no file");
    }
    const auto canonical = canonical_existing_path(fs::path(final_path->get<std::string>()));
    if (!canonical) return fail("verified video file is missing");
    if (!has_preview_extension(*canonical)) return fail("video format is unavailable in the preview player");
    struct stat metadata;
    if (::stat(canonical->c_str(), &metadata) != 0) return fail("verified video file is unavailable");
    // A negative size has to be refused before the unsigned conversion below, where -1 would turn
    // into 18446744073709551615. A floating-point size such as 10.0 is refused as well.
    const auto size = resource.find("size");
    const bool sized = size != resource.end() && size->is_number_integer() &&
                       (size->is_number_unsigned() || size->get<std::int64_t>() >= 0);
    // `sized` stands before the read of `size` because the iterator may be end(). An entry of size
    // 1048576 passes only for a regular file of exactly 1048576 bytes.
    const bool matches = S_ISREG(metadata.st_mode) && metadata.st_size > 0 && sized &&
                         size->get<std::uint64_t>() == static_cast<std::uint64_t>(metadata.st_size);
    if (!matches) return fail("video no longer matches the verified backup size");
    return *canonical;
}

Result<std::string> receiver_video_preview_source(std::string_view base_url, std::string_view resource_id,
                                                  const VideoPreviewAdmission& admit, ReceiverSession& state) {
    auto url = normalize_base_url(base_url);
    if (!url) return fail(std::move(url.error()));
    auto token = receiver_token_for_base_url(state, *url);
    if (!token) return fail(std::move(token.error()));
    auto id = safe_url_segment(resource_id);
    if (!id) return fail(std::move(id.error()));
    // The id serves here as a search text, so the answer may hold other resources too;
    // verified_entry picks the exact one and checks the status again.
    auto path = library_resources_path(LibraryResourceQuery{
        .filters = {.status = "verified", .resource_kind = "video", .query = *id, .limit = SEARCH_LIMIT, .offset = 0}});
    if (!path) return fail(std::move(path.error()));

    auto listing = get_json_with_token(*url, *path, *token);
    if (!listing) return fail(std::move(listing.error()));
    const nlohmann::json* entry = verified_entry(*listing, *id);
    if (!entry) return fail(std::string(VERIFIED_VIDEO_UNAVAILABLE));
    auto file = verified_video_preview_path(*entry);
    if (!file) return fail(std::move(file.error()));

    // Read after the disk checks as well as the request, so a session replaced during either is
    // noticed.
    auto current = receiver_token_for_base_url(state, *url);
    if (!current) return fail(std::move(current.error()));
    if (*current != *token) return fail(std::string(VIDEO_SESSION_CHANGED));
    if (!is_allowed_kestrova_path(*file, state)) return fail(std::string(VIDEO_OUTSIDE_LIBRARY));
    // Calling an empty std::function would throw, so a missing admission is answered as an
    // ordinary error.
    if (!admit) return fail(std::string(VIDEO_PREVIEW_WITHOUT_WINDOW));
    return admit(*file);
}

// Repeats the text of VIDEO_PREVIEW_TASK_FAILED, so a change to one must be made in the other.
std::string video_preview_task_failure(std::string_view task_error) {
    return fmt::format("video preview task failed: {}", task_error);
}

}  // namespace kestrova::desktop
