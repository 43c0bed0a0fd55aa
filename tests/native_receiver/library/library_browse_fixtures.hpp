/*
 * Runs listing and summary requests against a real receiver core without a network socket. Set-up
 * fills a core loaded from a scratch folder and hands it to shared ownership. After that, tests
 * change state under the core's lock and read it back through HTTP requests that pass the bearer
 * token and the route table. Uploads have to exist before the resources that refer to them are
 * listed with device details, so the phone uploads are created up front and the import upload is
 * added on request.
 */
#pragma once
// A receiver on a scratch backup folder for the listing and summary tests: two paired phones
// and the desktop session, uploads of both phones and of the folder import, and resources put
// straight into memory and saved, driven through the route table with the browse routes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/identifiers.hpp"
#include "native_receiver/core/core_fixtures.hpp"
#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/library/library_listing.hpp"
#include "native_receiver/library/library_summary.hpp"
#include "native_receiver/server/route_table.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver::testing::browse {

// The raw tokens appear only in request headers; the core is given their hashes, which is why
// SetUp runs both through token_hash.
inline constexpr std::string_view PHONE = "ks2-browsephone1browsephone1browsephone1brows";
inline constexpr std::string_view DESKTOP = "ks2-browsedeskbrowsedeskbrowsedeskbrowsedesk";

struct Reply {
    int status = 0;
    nlohmann::json body;
    std::string text;

    // The object check comes first because value() throws on JSON that is not an object, such as a
    // null or unparsed body.
    std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

// A verified, stored photo of upload-1 (phone-1).
inline NativeResource stored(std::string id, std::string captured_at, std::string updated_at,
                             std::uint64_t size = 1000, std::string upload_id = "upload-1") {
    NativeResource r = resource(std::move(id), std::move(upload_id));
    r.status = "verified";
    r.size = size;
    r.received_bytes = size;
    r.captured_at = std::move(captured_at);
    r.updated_at = std::move(updated_at);
    // Both paths are built from the filename that resource() chose, so a test that changes the
    // filename afterwards leaves them on the old one: id r1 gives 2024/01/IMG_r1.HEIC.
    r.final_path = "/space/2024/01/" + r.filename;
    r.storage_relative_path = "2024/01/" + r.filename;
    return r;
}

class BrowseTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto loaded = load_core(folder.path());
        ASSERT_TRUE(loaded) << loaded.error();
        loaded->devices.emplace("phone-1", device("phone-1"));
        loaded->devices.emplace("phone-2", device("phone-2"));
        // Only phone-1 and the desktop get a token; phone-2 exists as the owner of upload-2, not
        // as a caller.
        loaded->token_hashes.emplace(token_hash(PHONE), "phone-1");
        loaded->token_hashes.emplace(token_hash(DESKTOP), std::string(DESKTOP_DEVICE_ID));
        NativeUpload first = upload("upload-1", "phone-1");
        first.device_info = nlohmann::json{{"model", "iPhone15,2"}};
        first.created_at = "2025-03-01T10:00:00Z";
        loaded->uploads.emplace("upload-1", first);
        // Device information stays unset here, unlike upload-1, so tests can use this upload for
        // the null case.
        NativeUpload second = upload("upload-2", "phone-2");
        second.device_name = "Bob's iPhone";
        second.created_at = "2025-03-02T10:00:00Z";
        loaded->uploads.emplace("upload-2", second);
        core = share_core(std::move(*loaded));
        // Elements of an initializer list are const, so each table is copied into rows before its
        // routes can be moved out.
        for (RouteTable rows : {library::listing_routes(), library::summary_routes()}) {
            for (Route& row : rows) table.push_back(std::move(row));
        }
    }

    // The returned guard holds the lock for as long as it lives: in locked()->uploads it ends with
    // the statement, while a named variable keeps it to the end of its scope.
    auto locked() {
        auto held = core->lock();
        EXPECT_TRUE(held);
        return std::move(*held);
    }

    // The imported media's pseudo upload, as the folder import records it.
    void add_import_upload() {
        NativeUpload imported = upload(std::string(LEGACY_IMPORT_UPLOAD_ID), std::string(LEGACY_IMPORT_UPLOAD_ID));
        imported.device_name = "Existing Backup Files";
        imported.created_at = "2025-02-01T00:00:00Z";
        locked()->uploads.insert_or_assign(imported.upload_id, imported);
    }

    // Puts the resources (and cleanup events naming `removed_ids`) into memory and saves.
    void add(const std::vector<NativeResource>& resources, const std::vector<std::string>& removed_ids = {}) {
        // One guard covers the inserts, the ledger and the save, so no other holder of the lock
        // sees them half done.
        auto held = locked();
        for (const auto& r : resources) held->resources.insert_or_assign(r.resource_id, r);
        if (!removed_ids.empty()) {
            NativeCleanupEvent event;
            // Numbering follows the events already present: the first is cleanup-1, the next
            // cleanup-2.
            event.cleanup_event_id = fmt::format("cleanup-{}", held->cleanup_events.size() + 1);
            event.upload_id = "upload-1";
            event.device_id = "phone-1";
            event.resource_ids = removed_ids;
            event.resource_count = removed_ids.size();
            held->cleanup_events.push_back(event);
        }
        // The resources went straight into the map, so the ledger is rebuilt before the state is
        // saved.
        held->rebuild_status_ledger();
        auto saved = held->save();
        ASSERT_TRUE(saved) << saved.error();
    }

    Reply get(std::string target, std::string_view token = PHONE) {
        HttpRequest request;
        request.method = "GET";
        request.target = std::move(target);
        request.headers.emplace("authorization", fmt::format("Bearer {}", token));
        const HttpResponse response = route_request_from_source(std::move(request), core, "127.0.0.1:50000", table);
        Reply reply;
        reply.status = response.status;
        if (const auto* bytes = std::get_if<HttpResponseBody::Bytes>(&response.body.value)) {
            // Parsing without exceptions turns text that is not JSON into a discarded value, while
            // the raw text stays readable in the reply.
            reply.text = bytes->data;
            reply.body = nlohmann::json::parse(bytes->data, nullptr, false);
        }
        return reply;
    }

    // The ids of one listing page, in order.
    static std::vector<std::string> ids(const Reply& reply) {
        std::vector<std::string> out;
        // An error reply has no such member and yields an empty list, so check the status too when
        // expecting an empty page.
        if (!reply.body.contains("resources")) return out;
        for (const auto& item : reply.body["resources"]) out.push_back(item.value("resource_id", ""));
        return out;
    }

    std::string receiver_log() const {
        return file_bytes(receiver_metadata_folder(folder.path()) / "logs" / "receiver.log");
    }

    // Declared first and therefore destroyed last, so the folder outlives the core that was loaded
    // from it.
    kestrova::testing::ScratchFolder folder;
    SharedCore core;
    RouteTable table;
};

}  // namespace kestrova::native_receiver::testing::browse
