/*
 * Builds 25,000 resources and checks that the record of persisted rows made from them agrees, row
 * by row, with fingerprints computed one at a time. The walk order of the resource map is noted
 * first and serves as the expected order.
 */
#include "native_receiver/core/persisted_rows.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrova::native_receiver {
namespace {

// A large library's rows are fingerprinted in parts side by side: the record must hold every
// row as fingerprinting one resource after the other leaves it, in the same order.
TEST(PersistedResourceRows, LargeLibraryGivesTheRowsOfEachResourceInTurn) {
    NativeUploadMap uploads;
    uploads.emplace("upload-1", NativeUpload{.upload_id = "upload-1", .device_id = "phone-1", .device_name = "Phone"});
    NativeResourceMap resources;
    for (int i = 0; i < 25'000; ++i) {
        NativeResource r;
        r.resource_id = fmt::format("{:08X}-1234-4ABC-9DEF-0123456789AB/L0/001-photo", i);
        // Each fourth resource names an upload that is not in the map, so the fingerprint without
        // an upload is covered as well.
        r.upload_id = i % 4 == 0 ? "upload-gone" : "upload-1";
        r.size = static_cast<std::uint64_t>(i);
        r.sha256 = fmt::format("{:064x}", i);
        r.status = i % 10 == 0 ? "pending" : "verified";
        r.updated_at = "2025-01-02T03:04:05Z";
        resources.insert_or_assign(std::move(r));
    }
    std::vector<NativeCleanupEvent> events(1);
    std::vector<std::string> order;
    resources.for_each([&](std::string_view id, const NativeResource&) {
        order.emplace_back(id);
        // The size is read after the id was added, so the third, sixth and ninth ids are marked.
        // The check below counts from zero and therefore tests at + 1.
        if (order.size() % 3 == 0) events[0].resource_ids.emplace_back(id);
    });

    const PersistedResourceRows rows = PersistedResourceRows::of(resources, uploads, events);
    ASSERT_EQ(rows.rows.size(), order.size());
    std::size_t at = 0;
    for (const auto& [id, row] : rows.rows) {
        ASSERT_EQ(id.text(), order[at]);
        // A missing resource would be dereferenced here, but the ids were collected from this same
        // map.
        const NativeResource resource = *resources.find(order[at]);
        const auto upload = uploads.find(resource.upload_id);
        EXPECT_EQ(row.fingerprint, resource_row_fingerprint(resource, upload == uploads.end() ? nullptr : &upload->second));
        EXPECT_EQ(row.removed, (at + 1) % 3 == 0);
        ++at;
    }
    EXPECT_TRUE(rows.known && rows.in_step && rows.parts_known);
}

}  // namespace
}  // namespace kestrova::native_receiver
