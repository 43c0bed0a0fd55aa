/*
 * Answers library audit requests by checking stored files one page at a time against a list of ids
 * fixed when the session opens. A page goes through three phases: prepare_library_audit copies the
 * resources under the core mutex, the files are then checked with the mutex released, and
 * apply_library_page takes the mutex again to store the outcomes. The sessions in the core link
 * the phases and the requests: erasing one is how a cancel reaches a page that is still running.
 * Because the core can change between phases, authorization and session are checked again before
 * anything is applied.
 */
#include "native_receiver/library/library_audit.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/identifiers.hpp"
#include "common/text.hpp"
#include "native_receiver/library/resource_audit.hpp"

namespace kestrova::native_receiver::library {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view CANCELLED = "library audit was cancelled";
constexpr std::string_view CHANGED_DURING_AUDIT = "resource changed during audit; run the audit again";

HttpResponse cancelled() { return HttpResponse::from(HttpError::conflict(std::string(CANCELLED))); }

const json* member(const json& body, std::string_view key) {
    if (!body.is_object()) return nullptr;
    const auto found = body.find(key);
    return found == body.end() ? nullptr : &*found;
}

// A JSON integer of at least 0; a negative, fractional or non-numeric value is none.
std::optional<std::uint64_t> non_negative_integer(const json& body, std::string_view key) {
    const json* value = member(body, key);
    if (value == nullptr) return std::nullopt;
    // The JSON parser stores a plain 50 as unsigned and -1 as signed; the signed branch also
    // accepts a non-negative number that was built as signed. 2.5 and "50" match neither branch
    // and give nothing.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        const auto number = value->get<std::int64_t>();
        if (number >= 0) return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
}

std::optional<std::string> text_member(const json& body, std::string_view key) {
    const json* value = member(body, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Only a JSON true cancels. With "cancel": "true" or 1 the request is handled as an ordinary page
// request.
bool is_cancel(const json& body) {
    const json* value = member(body, "cancel");
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// An item without the flag, or with one that is not a boolean, counts as not safe, so an
// incomplete result lands among the failures.
bool is_cleanup_safe(const json& item) {
    const json* value = member(item, "cleanup_safe");
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Offsets of later requests are positions in this list, so it needs one settled order. Resources
// without a final path have no stored file to check and are left out.
std::vector<std::string> stored_resource_ids(const NativeReceiverCore& core) {
    std::vector<std::string> ids;
    ids.reserve(core.resources.size());
    core.resources.for_each([&](std::string_view id, const NativeResource& resource) {
        if (resource.final_path) ids.emplace_back(id);
    });
    std::sort(ids.begin(), ids.end());  // std::string orders by unsigned bytes
    return ids;
}

// The id is checked before the lock is taken, while authorization needs the core and so happens
// under it. A page in progress notices the erased session after its current file, or at the latest
// before applying its outcomes.
HttpResponse cancel_library_audit(const SharedCore& core, const Authorization& authorization, const json& body) {
    const auto text = text_member(body, "audit_id");
    if (!text) return HttpResponse::from(HttpError::bad_request("library audit id is required"));
    auto audit_id = safe_identifier(*text, "audit_id");
    if (!audit_id) return HttpResponse::from(std::move(audit_id.error()));

    auto held = core->lock();
    if (!held) return lock_failed();
    NativeReceiverCore& locked = **held;
    if (auto who = require_desktop_auth(locked.authorize(authorization_value(authorization))); !who) {
        return HttpResponse::from(std::move(who.error()));
    }
    // An id without a session is not an error: the answer is still 200, with cancelled false. That
    // is also the result of cancelling twice or after the last page.
    const bool removed = locked.library_audit_sessions.erase(*audit_id) > 0;
    return HttpResponse::json(200, json{{"audit_id", *audit_id}, {"cancelled", removed}});
}

// Counts come from the items really checked, while the offsets come from the session's list. With
// total 120, offset 100 and limit 50, next_offset is 120; if two of those 20 resources are gone,
// checked is 18 and has_more is false.
json page_answer(const NativeLibraryAuditPage& page, const std::vector<json>& items) {
    json failures = json::array();
    for (const json& item : items) {
        if (!is_cleanup_safe(item)) failures.push_back(item);
    }
    const std::uint64_t checked = items.size();
    const std::uint64_t failed = failures.size();
    return json{{"audit_id", page.audit_id},
                {"checked", checked},
                {"failed", failed},
                {"failures", std::move(failures)},
                {"has_more", page.next_offset < page.total},
                {"limit", page.limit},
                {"next_offset", page.next_offset},
                {"offset", page.offset},
                {"passed", checked > failed ? checked - failed : 0},
                {"total", page.total}};
}

// Phase three, under the core mutex: the outcomes that still match their snapshots are applied
// and saved in one transaction. Nothing when the page may be answered.
std::optional<HttpResponse> apply_library_page(const SharedCore& core, const Authorization& authorization,
                                               const NativeLibraryAuditPage& page, std::vector<json>& items) {
    auto held = core->lock();
    if (!held) return lock_failed();
    NativeReceiverCore& locked = **held;
    // The mutex was released while files were being checked, so the authorization from the prepare
    // phase may no longer hold and is asked for again.
    if (auto who = require_desktop_auth(locked.authorize(authorization_value(authorization))); !who) {
        return HttpResponse::from(std::move(who.error()));
    }
    // Covers a cancel that came after the last per-file check, and a session dropped for its age
    // by another request meanwhile. Nothing has been applied at this point.
    if (!locked.library_audit_sessions.contains(page.audit_id)) return cancelled();

    std::vector<std::string> changed;
    // items[at] is the result for page.resources[at]; both were filled in the same order and the
    // index depends on that.
    for (std::size_t at = 0; at < page.resources.size(); ++at) {
        const NativeResource& snapshot = page.resources[at];
        switch (apply_resource_audit(locked, snapshot, items[at])) {
            case ResourceAuditOutcome::conflict:
                // The result describes a file as it was at the snapshot, so it is replaced by a
                // failure payload instead of being reported for the resource's present state.
                items[at] = audit_failed_payload(snapshot, CHANGED_DURING_AUDIT);
                break;
            case ResourceAuditOutcome::changed:
                // Only ids whose stored state was altered are collected, so the save below is not
                // asked to write the unchanged ones.
                changed.push_back(snapshot.resource_id);
                break;
            case ResourceAuditOutcome::unchanged:
            case ResourceAuditOutcome::not_stored:
                break;
        }
    }
    // The last page ends the session. Asking for any page of the same audit_id afterwards gets the
    // not found answer.
    if (page.next_offset >= page.total) locked.library_audit_sessions.erase(page.audit_id);
    if (auto saved = locked.save_resource_states(changed); !saved) {
        return HttpResponse::from(HttpError::internal(std::move(saved.error())));
    }
    return std::nullopt;
}

HttpResponse audit_library_page(const SharedCore& core, const Authorization& authorization, const json& body) {
    NativeLibraryAuditPage page;
    fs::path backup_root;
    {
        auto held = core->lock();
        if (!held) return lock_failed();
        NativeReceiverCore& locked = **held;
        const auto device = locked.authorize(authorization_value(authorization));
        auto prepared = prepare_library_audit(locked, device, body, std::chrono::steady_clock::now());
        if (!prepared) return HttpResponse::from(std::move(prepared.error()));
        page = std::move(*prepared);
        // Copied out together with the page, so the file checks below need nothing from the core
        // once this block has released the mutex.
        backup_root = locked.backup_root;
    }

    std::vector<json> items;
    items.reserve(page.resources.size());
    for (const NativeResource& resource : page.resources) {
        items.push_back(audit_resource_payload(resource, backup_root));
        after_file_audited(resource);
        // A cancel takes effect here, after the file that was being hashed.
        auto held = core->lock();
        // The lock lasts only to the end of this loop round, so other requests can use the core
        // while the next file is read. On a cancel the results gathered so far are dropped without
        // being applied.
        if (!held || !(*held)->library_audit_sessions.contains(page.audit_id)) return cancelled();
    }

    // Runs before the answer is built because it may replace entries in items, and the counts must
    // include those replacements.
    if (auto refused = apply_library_page(core, authorization, page, items)) return std::move(*refused);
    return HttpResponse::json(200, page_answer(page, items));
}

}  // namespace

HttpResult<NativeLibraryAuditPage> prepare_library_audit(NativeReceiverCore& core,
                                                         const std::optional<std::string>& device,
                                                         const json& body,
                                                         std::chrono::steady_clock::time_point now) {
    if (auto who = require_desktop_auth(device); !who) return http_fail(std::move(who.error()));

    // A missing or unusable limit becomes 50; a given one is forced into 1 to 200, so 0 becomes 1
    // and 500 becomes 200. At least 1 means every page before the end moves forward.
    std::uint64_t limit = non_negative_integer(body, "limit").value_or(LIBRARY_AUDIT_DEFAULT_LIMIT);
    limit = std::clamp<std::uint64_t>(limit, 1, LIBRARY_AUDIT_MAX_LIMIT);
    const std::uint64_t offset = non_negative_integer(body, "offset").value_or(0);

    // Sessions expire by age alone, however actively they are used.
    std::erase_if(core.library_audit_sessions, [now](const auto& entry) {
        // The age is cut down to whole seconds: 1799.9 s counts as 1799 and stays, 1800 s goes.
        // Since this runs before the lookup below, naming an expired session gives not found.
        return std::chrono::duration_cast<std::chrono::seconds>(now - entry.second.created_at) >=
               LIBRARY_AUDIT_SESSION_LIFETIME;
    });

    std::string audit_id;
    const auto named = text_member(body, "audit_id");
    // A blank audit_id is treated like a missing one and opens a new session.
    if (named && !trim(*named).empty()) {
        auto checked = safe_identifier(*named, "audit_id");
        if (!checked) return http_fail(std::move(checked.error()));
        if (!core.library_audit_sessions.contains(*checked)) {
            return http_fail(HttpError::not_found("library audit session not found"));
        }
        audit_id = std::move(*checked);
    } else {
        // An offset means a position in an existing list, and a new session has none yet. Refusing
        // here also avoids leaving behind a session that nobody was told about.
        if (offset != 0) return http_fail(HttpError::bad_request("library audit must start at offset zero"));
        auto made = secure_random_id("audit");
        if (!made) return http_fail(HttpError::internal(std::move(made.error())));
        audit_id = std::move(*made);
        core.library_audit_sessions[audit_id] = NativeLibraryAuditSession{now, stored_resource_ids(core)};
    }

    // Refers to the list inside the session, which is fine because nothing below adds or erases
    // sessions.
    const std::vector<std::string>& ids = core.library_audit_sessions.at(audit_id).resource_ids;
    const std::uint64_t total = ids.size();
    // An offset equal to the total is allowed and gives an empty page. An empty library depends on
    // this, as its first request has offset 0 and total 0.
    if (offset > total) return http_fail(HttpError::bad_request("library audit offset is out of range"));

    NativeLibraryAuditPage page;
    page.audit_id = audit_id;
    page.total = total;
    page.limit = limit;
    page.offset = offset;
    // The check above keeps total - offset from wrapping below zero, and taking the smaller value
    // stops at the end: offset 100, limit 50 and total 120 give 120.
    page.next_offset = offset + std::min(limit, total - offset);
    for (std::uint64_t at = offset; at < page.next_offset; ++at) {
        // A resource deleted since the session opened is passed over, yet next_offset still counts
        // its place, so later pages neither shift nor repeat.
        if (auto found = core.resources.find(ids[at])) page.resources.push_back(std::move(*found));
    }
    return page;
}

HttpResponse route_library_audit_request(const SharedCore& core, const Authorization& authorization,
                                         std::string body) {
    auto parsed = parse_json(body);
    if (!parsed) return HttpResponse::from(std::move(parsed.error()));
    // Cancel is tested first, so limit and offset in such a request are ignored. The body is
    // parsed before any lock is taken.
    if (is_cancel(*parsed)) return cancel_library_audit(core, authorization, *parsed);
    return audit_library_page(core, authorization, *parsed);
}

}  // namespace kestrova::native_receiver::library
