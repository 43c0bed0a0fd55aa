/*
 * Issues the desktop's bearer token and records it in the core. The new token's hash takes the
 * place of the desktop's earlier ones in core.token_hashes and the device record is rebuilt, all
 * in memory; only then are the base row and the device index files written, both from that changed
 * state. Because memory changes before the writes, the old record and hashes are copied first, and
 * either failing write puts them back.
 */
#include "native_receiver/pairing/desktop_session.hpp"

#include <fmt/format.h>

#include "common/durable_file.hpp"
#include "common/identifiers.hpp"
#include "common/receiver_time.hpp"
#include "common/text.hpp"
#include "native_receiver/store/json_value.hpp"
#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/store/receiver_document_store.hpp"

namespace kestrova::native_receiver::pairing {
namespace {

// The store's base row from memory, no resource row touched, then the folder synced.
Status write_base_row(const NativeReceiverCore& core) {
    // The empty set stands for the resources to include, so the text holds the base state without
    // one.
    auto text = write_json(core.persisted_state_with_resources({}));
    if (!text) return fail(fmt::format("unable to serialize receiver base state: {}", text.error()));
    auto connection = open_receiver_database(core.database_path);
    if (!connection) return fail(std::move(connection.error()));
    // Keys in byte order, the same bytes a full save writes.
    auto value = store_json::parse(*text);
    if (!value) return fail(fmt::format("unable to serialize receiver base state: {}", value.error()));
    if (auto written = upsert_receiver_database_base(*connection, store_json::dump(*value)); !written) return written;
    // The row may sit in a file whose directory entry is not yet durable, so the folder is synced
    // as the last step and its result becomes the result of the whole write.
    return sync_parent_directory(core.database_path);
}

}  // namespace

Result<NativeDesktopSession> authorize_desktop_session(NativeReceiverCore& core) {
    const std::string now = iso8601_now();
    const std::string desktop_id(DESKTOP_DEVICE_ID);
    const auto existing = core.devices.find(desktop_id);
    // A record whose pairing time is empty or only spaces counts as having none, so it gets the
    // current time; last_seen_at is set to now either way.
    const std::string paired_at =
        existing != core.devices.end() && !trim(existing->second.paired_at).empty() ? existing->second.paired_at : now;

    // Drawn before anything in the core is touched, so a failure here can return at once with
    // nothing to undo.
    auto token = random_token();
    if (!token) return fail(std::move(token.error()));

    // What a failed write puts back.
    std::optional<NativeDevice> previous_record;
    if (existing != core.devices.end()) previous_record = existing->second;
    std::vector<std::pair<std::string, std::string>> previous_hashes;
    for (const auto& entry : core.token_hashes) {
        if (entry.second == DESKTOP_DEVICE_ID) previous_hashes.emplace_back(entry);
    }
    const std::string hash = token_hash(*token);
    // Good for one call only, since it moves the saved record out. The new hash goes first, so
    // that only the earlier ones remain; without an earlier record the new one is erased rather
    // than left behind.
    const auto restore = [&] {
        core.token_hashes.erase(hash);
        core.token_hashes.insert(previous_hashes.begin(), previous_hashes.end());
        if (previous_record) {
            core.devices.insert_or_assign(desktop_id, std::move(*previous_record));
        } else {
            core.devices.erase(desktop_id);
        }
    };

    std::erase_if(core.token_hashes, [](const auto& entry) { return entry.second == DESKTOP_DEVICE_ID; });
    core.token_hashes.insert_or_assign(hash, desktop_id);
    NativeDevice record;
    record.client_device_id = desktop_id;
    record.client_device_name = DESKTOP_DEVICE_NAME;
    record.paired_at = paired_at;
    record.last_seen_at = now;
    core.devices.insert_or_assign(desktop_id, std::move(record));

    // Must come after the changes above, because the row is built from the core as it stands now.
    if (auto written = write_base_row(core); !written) {
        restore();
        return fail(std::move(written.error()));
    }
    if (auto indexed = core.write_device_indexes(); !indexed) {
        restore();
        return fail(std::move(indexed.error()));
    }
    core.append_log(fmt::format("desktop_session_authorized client_device_id={} backup_space={}", DESKTOP_DEVICE_ID,
                                core.backup_space_name));
    // The plain token leaves through this value alone; the core was given just its hash, computed
    // before the move here.
    return NativeDesktopSession{
        .receiver_name = core.receiver_name,
        .desktop_name = core.desktop_name,
        .backup_space_name = core.backup_space_name,
        .backup_space_id = core.backup_space_id,
        .base_url = core.base_url,
        .client_device_id = desktop_id,
        .token = std::move(*token),
        .paired_at = paired_at,
    };
}

}  // namespace kestrova::native_receiver::pairing
