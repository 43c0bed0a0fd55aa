/*
 * Asks a running receiver for its state and stores the answers as one JSON bundle on this
 * computer. Control runs straight through: the address, token and listing path are settled first,
 * then the receiver is queried, the bundle is built, the settings are checked, and the file is
 * written and the folder pruned. The session supplies the token and in turn learns the backup root
 * from the summary. Apart from the health probe, a failing step returns its error at once, so
 * later steps can rely on the earlier results.
 */
#include "desktop/diagnostics/receiver_diagnostics_export.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_text_write.hpp"
#include "common/fault_injection.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "desktop/receivers/allowed_roots.hpp"
#include "desktop/receivers/library_query.hpp"
#include "desktop/receivers/receiver_addresses.hpp"
#include "desktop/receivers/receiver_client.hpp"
#include "desktop/receivers/receiver_control_urls.hpp"
#include "desktop/upkeep/bounded_files_prune.hpp"
#include "desktop/upkeep/transient_storage_prune.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// GET /health without a token; none when no candidate answers or the body is not JSON.
std::optional<json> probe_health(std::string_view base_url) {
    ReceiverRequest request;
    request.path = "/health";
    auto body = receiver_request_body(receiver_request_base_urls(base_url), request);
    if (!body) return std::nullopt;
    auto value = read_receiver_json<json>(*body);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

Result<diagnostics::DiagnosticExportResult> receiver_export_diagnostics(const ReceiverDiagnosticsRequest& request,
                                                                        ReceiverSession& session) {
    const auto& filters = request.filters;
    auto base_url = normalize_base_url(request.base_url);
    if (!base_url) return fail(std::move(base_url.error()));
    auto token = receiver_token_for_base_url(session, *base_url);
    // The token is looked up by the normalized address, which is also the one the requests use,
    // not by the caller's spelling of it.
    if (!token) return fail(std::move(token.error()));
    // The bundle's page: the filters as given, from the first match on (no cursor).
    auto listing_path = library_resources_path(LibraryResourceQuery{.filters = filters});
    // The path is built before the first request, so filters that cannot be expressed fail without
    // the receiver being contacted.
    if (!listing_path) return fail(std::move(listing_path.error()));

    diagnostics::DiagnosticsAnswers answers;
    // An empty optional is stored as it is; no early return follows, unlike for the three queries
    // below.
    answers.health = probe_health(*base_url);
    auto summary = get_json_with_token(*base_url, "/api/v1/library/summary", *token);
    if (!summary) return fail(std::move(summary.error()));
    // The session has to read the summary before the next line moves it away.
    remember_backup_root_from_summary(session, *summary);
    answers.summary = std::move(*summary);
    auto devices = get_json_with_token(*base_url, "/api/v1/devices", *token);
    if (!devices) return fail(std::move(devices.error()));
    answers.devices = std::move(*devices);
    auto listing = get_json_with_token(*base_url, *listing_path, *token);
    if (!listing) return fail(std::move(listing.error()));
    answers.listing = std::move(*listing);

    diagnostics::DiagnosticExportResult result;
    result.resource_count = diagnostics::listing_resource_count(answers.listing);
    // Taken once: the same stamp goes into the bundle, to the writer and back to the caller, so
    // the three agree.
    result.generated_at = unix_timestamp_string();
    const json bundle = diagnostics::diagnostics_bundle(*base_url, filters, answers, result.generated_at);

    const fs::path folder = diagnostics_directory();
    auto stored = settings::read_desktop_settings_from_path(settings::settings_file_path());
    if (!stored) return fail(std::move(stored.error()));
    // This check has to come before the folder is created, or missing parents could be made where
    // an absent drive would be mounted.
    if (auto available = settings::require_available_configured_root(*stored); !available) {
        return fail(std::move(available.error()));
    }
    if (auto created = sys::create_directories(folder, 0777); !created) {
        return fail(fmt::format("unable to create diagnostics folder: {}", created.error().text()));
    }
    std::string text;
    // dump throws when a string is not valid UTF-8, so the exception is turned into an error text
    // here.
    try {
        text = bundle.dump(2);
    } catch (const std::exception& error) {
        return fail(fmt::format("unable to serialize diagnostics: {}", error.what()));
    }
    auto written = diagnostics::write_diagnostics_bundle(folder, result.generated_at, text);
    if (!written) return fail(fmt::format("unable to write diagnostics: {}", written.error().text()));
    const fs::path file = std::move(*written);
    // The prune is given the path of the file just written along with the folder.
    if (auto pruned = prune_diagnostics_exports(folder, file); !pruned) return fail(std::move(pruned.error()));
    result.path = display_path(file);
    return result;
}

}  // namespace kestrova::desktop
