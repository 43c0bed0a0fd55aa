#include "native_receiver/library/resource_preview.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "native_receiver/core/crash_recovery.hpp"
#include "native_receiver/core/status_ledger.hpp"
#include "native_receiver/library/library_file.hpp"
#include "native_receiver/server/preview.hpp"

namespace kestrova::native_receiver::library {
namespace {

namespace fs = std::filesystem;

// The canonical form of a path, links followed; none when it cannot be resolved. A path with a
// NUL byte would be cut short by the system calls, so it resolves to nothing.
std::optional<fs::path> canonical_path(const fs::path& path) {
    if (path.empty() || sys::has_nul(path)) return std::nullopt;
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return resolved;
}

// Strictly below the root: the root itself is not a file of the library.
bool lies_inside(const fs::path& file, const fs::path& root) {
    const auto rest = path_below(file, root);
    return rest && !rest->empty();
}

}  // namespace

HttpResult<HttpResponse> preview_resource(const NativeReceiverCore& core, std::string_view resource_id,
                                          std::string_view client_device_id,
                                          const std::optional<std::string>& range) {
    const auto found = core.resources.find(resource_id);
    if (!found) return http_fail(HttpError::not_found("resource not found"));
    const NativeResource& resource = *found;

    const auto upload = core.uploads.find(resource.upload_id);
    if (upload == core.uploads.end()) return http_fail(HttpError::not_found("upload not found"));
    // Media found in the folder belong to no phone and are shown to every paired one.
    if (upload->second.device_id != client_device_id && upload->second.device_id != LEGACY_IMPORT_UPLOAD_ID) {
        return http_fail(HttpError::forbidden("resource does not belong to paired device"));
    }
    if (resource.status != resource_status::verified) {
        return http_fail(HttpError::forbidden("resource is not verified yet"));
    }
    if (!resource.final_path || resource.final_path->empty()) {
        return http_fail(HttpError::not_found("final resource file is missing"));
    }

    const auto file = canonical_path(fs::path(*resource.final_path));
    if (!file) return http_fail(HttpError::not_found("final resource file is unavailable"));
    const auto root = canonical_path(core.backup_root);
    if (!root) return http_fail(HttpError::not_found("backup space is unavailable"));
    if (!lies_inside(*file, *root)) return http_fail(HttpError::forbidden("resource is outside the backup space"));

    // The checks below are made on the descriptor the answer is streamed from. An unreadable
    // file is thus a 500 with its reason here, not an answer cut off after its head.
    auto opened = open_library_file(*root, *file);
    if (!opened) return http_fail(HttpError::internal(opened.error()));
    if (!opened->descriptor) return http_fail(HttpError::not_found("resource is not a regular file"));
    const auto length = static_cast<std::uint64_t>(opened->status.st_size);
    if (length != resource.size) {
        return http_fail(HttpError::forbidden("resource size no longer matches the verified backup"));
    }

    const std::string_view content_type = preview_content_type(resource);
    if (!preview_content_type_is_allowed(content_type)) {
        return http_fail(HttpError::forbidden("resource media type is not previewable"));
    }

    auto selected = parse_range_header(range ? std::optional<std::string_view>(*range) : std::nullopt, length);
    if (!selected) return http_fail(std::move(selected.error()));

    const std::uint16_t status = selected->partial ? 206 : 200;
    HttpResponse response;
    response.status = status;
    response.reason = reason_phrase(status);
    response.content_type = std::string(content_type);
    response.body.value =
        HttpResponseBody::File{std::move(opened->descriptor), selected->start, selected->end - selected->start + 1};
    response.headers = {{"Accept-Ranges", "bytes"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Content-Disposition", "inline"}};
    if (selected->partial) {
        response.headers.emplace_back("Content-Range",
                                      fmt::format("bytes {}-{}/{}", selected->start, selected->end, length));
    }
    return response;
}

RouteTable preview_routes() {
    return {
        {.method = "GET",
         .path = "/api/v1/library/resources/*/preview",
         .authentication = RouteAuthentication::token,
         .handler = [](RouteCall& call) {
             const std::string* range = call.request.header("range");
             return route_answer(preview_resource(*call.core, call.segments[4], *call.device,
                                                  range ? std::optional<std::string>(*range) : std::nullopt));
         }},
    };
}

}  // namespace kestrova::native_receiver::library
