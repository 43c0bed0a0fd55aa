// Recording a cleanup report: the checks on every named resource, the event built from them,
// its durable write together with the rows' `removed` flags, and the ledger afterwards.

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/durable_file.hpp"
#include "common/identifiers.hpp"
#include "common/receiver_time.hpp"
#include "common/text.hpp"
#include "native_receiver/library/cleanup_events.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/json_value.hpp"
#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/sqlite.hpp"
#include "native_receiver/uploads/manifest_fields.hpp"
#include "native_receiver/uploads/upload_lookup.hpp"

namespace kestrova::native_receiver::library {
namespace {

// The member of an object body; a body of another kind has none.
const nlohmann::json* member(const nlohmann::json& body, std::string_view key) {
    if (!body.is_object()) return nullptr;
    const auto found = body.find(key);
    return found == body.end() ? nullptr : &*found;
}

// Gives nothing both for a missing key and for a value of another kind, so callers treat the
// number 5 exactly like an absent member and apply their own fallback.
std::optional<std::string> string_member(const nlohmann::json& body, std::string_view key) {
    const nlohmann::json* value = member(body, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Only a JSON true counts. The text "true", the number 1 and a missing key all read as false, so a
// malformed flag never fails the request.
bool bool_member(const nlohmann::json& body, std::string_view key) {
    const nlohmann::json* value = member(body, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

// Adds without wrapping round. The test subtracts from the maximum because a + b could itself
// overflow: with a two below the maximum and b = 5, 5 > 2 holds and the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::vector<std::string> unique_strings(std::span<const std::string> texts) {
    std::vector<std::string> kept;
    kept.reserve(texts.size());
    for (const auto& text : texts) {
        // Trimming only decides whether a text is blank; the kept text is the original, so "a" and
        // " a" remain two entries.
        if (!trim(text).empty()) kept.push_back(text);
    }
    // std::unique drops only neighbouring equals, so the sort has to come first: "b", " ", "a",
    // "b" becomes "b", "a", "b", then "a", "b", "b", and finally "a", "b".
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return kept;
}

// Builds the answer's form of an event. An unset optional is written as null instead of being left
// out, so a reader finds the same set of keys in every payload.
nlohmann::json cleanup_event_payload(const NativeCleanupEvent& event) {
    const auto texts = [](const std::vector<std::string>& values) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& value : values) array.push_back(json::text_value(value));
        return array;
    };
    const auto optional_number = [](const std::optional<double>& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    nlohmann::json payload = nlohmann::json::object();
    payload["album_titles"] = texts(event.album_titles);
    payload["asset_id"] = json::text_value(event.asset_id);
    payload["audited_at"] = json::text_value(event.audited_at);
    payload["captured_at"] = event.captured_at ? json::text_value(*event.captured_at) : nlohmann::json(nullptr);
    payload["cleanup_event_id"] = json::text_value(event.cleanup_event_id);
    payload["deleted_at"] = json::text_value(event.deleted_at);
    payload["device_id"] = json::text_value(event.device_id);
    payload["device_name"] = json::text_value(event.device_name);
    payload["favorite"] = event.favorite;
    payload["hidden"] = event.hidden;
    payload["location_latitude"] = optional_number(event.location_latitude);
    payload["location_longitude"] = optional_number(event.location_longitude);
    payload["media_types"] = texts(event.media_types);
    payload["reported_at"] = json::text_value(event.reported_at);
    payload["resource_count"] = event.resource_count;
    payload["resource_ids"] = texts(event.resource_ids);
    payload["resource_summaries"] = nlohmann::json(event.resource_summaries);
    payload["total_bytes"] = event.total_bytes;
    payload["upload_id"] = json::text_value(event.upload_id);
    return payload;
}

// Serializes first, then does the base write and all row updates inside one transaction. Every
// early return between begin and commit leaves through the transaction's scope and undoes both
// parts, so event and flags are stored together or not at all.
Status write_receiver_cleanup_state(const std::filesystem::path& database_path, const NativeReceiverPersist& base_state,
                                    std::span<const std::string> resource_ids, CleanupStateReach* reach) {
    // The caller may pass no reach pointer, so each report of progress goes through this null
    // check.
    const auto reached = [reach](CleanupStateReach stage) {
        if (reach != nullptr) *reach = stage;
    };
    // Set before anything can fail, so each return ahead of the commit reports that nothing was
    // stored, whatever value the caller's variable held.
    reached(CleanupStateReach::before_commit);
    auto value = json_value(base_state);
    if (!value) return failure("unable to serialize receiver cleanup state", value.error());
    if (!value->is_object()) return fail("receiver cleanup state must be an object");
    (*value)["resources"] = nlohmann::json::object();
    // The text is finished before the database is opened, so a state that cannot be serialized
    // fails without ever taking the write lock of an immediate transaction.
    std::string text;
    try {
        text = store_json::dump(*value);
    } catch (const std::exception& error) {
        return failure("unable to serialize receiver cleanup base state", error.what());
    }

    auto connection = open_receiver_database(database_path);
    if (!connection) return fail(std::move(connection.error()));
    {
        // Rolled back when it goes out of scope uncommitted; the first error is what counts.
        auto transaction = sqlite::ImmediateTransaction::begin(*connection);
        if (!transaction) return failure("unable to start receiver cleanup transaction", transaction.error());

        if (auto written = upsert_receiver_database_base(*connection, text); !written) {
            return failure("unable to write receiver cleanup state", written.error());
        }

        // RETURNING gives one row per changed row, which is the count the check needs.
        auto mark = connection->prepare("UPDATE resource_state SET removed = 1 WHERE resource_id = ?1 RETURNING 1");
        if (!mark) return failure("unable to prepare receiver cleanup index", mark.error());
        for (const std::string& resource_id : resource_ids) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // each round begins with a reset; in the first round it changes nothing.
            mark->reset();
            if (auto bound = mark->bind_text(1, resource_id); !bound) {
                return failure("unable to update receiver cleanup index", bound.error());
            }
            std::size_t changed = 0;
            // Steps until the statement reports no further row. Stopping after the first would
            // leave the update unfinished and would hide a second changed row from the count.
            for (;;) {
                auto row = mark->step();
                if (!row) return failure("unable to update receiver cleanup index", row.error());
                if (!*row) break;
                ++changed;
            }
            // Zero means the id has no row. Returning here also undoes the flags already set for
            // earlier ids in the list, since they belong to the same transaction.
            if (changed != 1) {
                return fail(fmt::format("receiver cleanup resource {} is missing from the durable index", resource_id));
            }
        }
        // SQLite does not commit while a writing statement is still in progress, so the statement
        // is ended before the commit.
        mark->finalize();

        if (auto done = transaction->commit(); !done) {
            reached(CleanupStateReach::commit_failed);
            return failure("unable to commit receiver cleanup transaction", done.error());
        }
    }
    // Reported before the folder sync, so an error returned from the next line arrives together
    // with committed. The caller relies on that pair to keep the event in memory.
    reached(CleanupStateReach::committed);
    return sync_parent_directory(database_path);
}

// Works in three stages: check every named resource, build the event locally, then add it to the
// core and store it. The core's events, flags and ledger are untouched until the push_back, so
// returns before it need no undoing. Needs the core mutex held throughout, because it keeps
// references into the core's containers.
JsonResult record_cleanup_event(NativeReceiverCore& core, const std::string& device_id, const nlohmann::json& body) {
    auto upload_id = safe_identifier(string_member(body, "upload_id").value_or(""), "upload_id");
    if (!upload_id) return http_fail(std::move(upload_id.error()));
    auto reported_upload = uploads::upload_for_device(core, *upload_id, device_id);
    if (!reported_upload) return http_fail(std::move(reported_upload.error()));

    // A missing asset_id becomes empty text and is not refused here; it then has to equal the
    // asset_id of every named resource like any other value.
    const std::string asset_id = string_member(body, "asset_id").value_or("");
    std::vector<std::string> resource_ids;
    if (const nlohmann::json* listed = member(body, "resource_ids"); listed != nullptr && listed->is_array()) {
        for (const auto& element : *listed) {
            // Elements that are not strings are skipped without an error: [7, "r1"] continues with
            // "r1" alone, while [7] ends up empty and is refused below.
            if (element.is_string()) resource_ids.push_back(element.get<std::string>());
        }
    }
    if (resource_ids.empty()) return http_fail(HttpError::bad_request("resource_ids are required"));

    const nlohmann::json* resource_upload_ids = member(body, "resource_upload_ids");
    // A value that is not an object is treated as if the member were absent, so every resource
    // falls back to the request's upload_id.
    if (resource_upload_ids != nullptr && !resource_upload_ids->is_object()) resource_upload_ids = nullptr;

    std::vector<NativeResource> covered;
    covered.reserve(resource_ids.size());
    for (const std::string& resource_id : resource_ids) {
        // Resources of one asset may come from different uploads. With upload_id "u1" and
        // resource_upload_ids {"r2": "u2"}, r1 is checked against u1 and r2 against u2. The view
        // points into upload_id or the body, and both outlive the loop.
        std::string_view effective_upload_id = *upload_id;
        if (resource_upload_ids != nullptr) {
            const auto named = resource_upload_ids->find(resource_id);
            if (named != resource_upload_ids->end() && named->is_string()) {
                effective_upload_id = named->get_ref<const std::string&>();
            }
        }
        const auto upload = core.uploads.find(std::string(effective_upload_id));
        // An upload of another device gets the same answer as one that does not exist, so the
        // reply does not tell the two apart.
        if (upload == core.uploads.end() || upload->second.device_id != device_id) {
            return http_fail(HttpError::not_found("cleanup resource upload not found"));
        }
        auto resource = core.resources.find(resource_id);
        // The resource must belong to both the upload just found and the reported asset; a match
        // on its id alone is not enough.
        if (!resource || resource->upload_id != upload->second.upload_id || resource->asset_id != asset_id) {
            return http_fail(HttpError::not_found("cleanup resource not found"));
        }
        if (resource->status != resource_status::verified) {
            return http_fail(HttpError::bad_request("cleanup resource is not verified"));
        }
        covered.push_back(std::move(*resource));
    }

    NativeCleanupEvent event;
    event.device_name = (*reported_upload)->device_name;
    for (const NativeResource& resource : covered) event.total_bytes = saturating_add(event.total_bytes, resource.size);
    // Drawn while the event is still a local object, so a failure to make an id leaves the core
    // unchanged.
    auto event_id = secure_random_id("cleanup");
    if (!event_id) return http_fail(HttpError::internal(std::move(event_id.error())));
    event.cleanup_event_id = std::move(*event_id);
    event.upload_id = *upload_id;
    event.asset_id = asset_id;
    event.device_id = device_id;
    event.resource_count = covered.size();

    // Media types are collected with repeats and reduced by unique_strings, whereas the summaries
    // keep one entry per covered resource, in the same order as resource_ids.
    std::vector<std::string> media_types;
    media_types.reserve(covered.size());
    event.resource_summaries.reserve(covered.size());
    for (const NativeResource& resource : covered) {
        media_types.push_back(resource.media_type);
        event.resource_summaries.push_back(cleanup_resource_summary(resource));
    }
    event.media_types = unique_strings(media_types);

    // A text sent by the phone wins as it stands, even an empty one. Otherwise the earliest
    // capture time among the resources is used, and it stays unset if none has one. Times are
    // compared with a plain less-than, so 2024-05-01 wins over 2024-05-03.
    if (auto captured = string_member(body, "captured_at")) {
        event.captured_at = std::move(*captured);
    } else {
        for (const NativeResource& resource : covered) {
            if (resource.captured_at && (!event.captured_at || *resource.captured_at < *event.captured_at)) {
                event.captured_at = resource.captured_at;
            }
        }
    }
    event.location_latitude = uploads::finite_json_number_in_range(body, "location_latitude", -90.0, 90.0);
    event.location_longitude = uploads::finite_json_number_in_range(body, "location_longitude", -180.0, 180.0);
    event.album_titles = uploads::normalized_album_titles(member(body, "album_titles"));
    event.favorite = bool_member(body, "favorite");
    event.hidden = bool_member(body, "hidden");
    // A missing time is kept as empty text, not as an unset value, so the payload shows "" here
    // where captured_at would show null.
    event.audited_at = string_member(body, "audited_at").value_or("");
    event.deleted_at = string_member(body, "deleted_at").value_or("");
    event.resource_ids = std::move(resource_ids);
    event.reported_at = iso8601_now();

    // Built before the event is moved into the core, because the local object must not be read
    // after the move.
    nlohmann::json payload = cleanup_event_payload(event);
    // The event has to be in the core before persisted_base_state is called below, since that
    // state is what carries it into the store.
    core.cleanup_events.push_back(std::move(event));
    // This reference stays good only while cleanup_events is not changed; after the pop_back below
    // it must not be used.
    const NativeCleanupEvent& recorded = core.cleanup_events.back();

    auto reach = CleanupStateReach::before_commit;
    auto written = write_receiver_cleanup_state(core.database_path, core.persisted_base_state(), recorded.resource_ids,
                                                &reach);
    if (!written && reach != CleanupStateReach::committed) {
        // A commit that failed may still have reached the store: the next save then rewrites
        // every row from memory, which no longer holds the event.
        if (reach == CleanupStateReach::commit_failed) core.persisted_rows.forget();
        // Removes exactly the event added above, which is still the last one because the mutex has
        // been held since.
        core.cleanup_events.pop_back();
        return http_fail(HttpError::internal(std::move(written.error())));
    }
    // Once committed, the store holds the event and the flags. Memory keeps them too even when
    // the folder sync afterwards failed: dropping the event here would let the next save erase
    // it from the store.
    for (const std::string& resource_id : recorded.resource_ids) {
        // The flags were written straight to the table, so the in-memory record of stored rows is
        // brought into line here. An id without an entry is passed over.
        if (const auto row = core.persisted_rows.rows.find(resource_id); row != core.persisted_rows.rows.end()) {
            row->second.removed = true;
        }
    }
    core.status_ledger.mark_removed(recorded.resource_ids, core.resources, core.uploads);
    // Runs even when the folder sync failed, because the removal is already committed. Both
    // results are looked at only afterwards, and the error of the write is answered ahead of that
    // of the indexes.
    auto indexes = core.write_device_indexes();
    if (!written) return http_fail(HttpError::internal(std::move(written.error())));
    if (!indexes) return http_fail(HttpError::internal(std::move(indexes.error())));
    return nlohmann::json{{"event", std::move(payload)}};
}

}  // namespace kestrova::native_receiver::library
