/*
 * Checks the two keys by which equal stored content is recognized: one made of device, asset,
 * type, digest and size, the other of the same fields without the asset. The device id comes from
 * the upload record, so both functions need the upload map as well as the resource. A valid sample
 * is spoiled one field at a time, and then spelled differently to show that both spellings give
 * one key.
 */
#include "native_receiver/core/logical_identity.hpp"

#include <optional>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "native_receiver/core/status_ledger.hpp"

namespace kestrova::native_receiver {
namespace {

// 64 lower-case hex digits, the form a digest has once it is part of an identity.
const std::string DIGEST = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The map key "u" matches the upload_id in sample(). The two must change together, or the valid
// cases lose their device.
NativeUploadMap uploads_with(std::string device_id) {
    NativeUploadMap uploads;
    uploads["u"] = NativeUpload{.upload_id = "u", .device_id = std::move(device_id), .created_at = "2024-01-01T00:00:00Z"};
    return uploads;
}

NativeResource sample() {
    return NativeResource{.resource_id = "r", .upload_id = "u", .asset_id = "asset", .resource_type = "photo",
                          .size = 10, .sha256 = DIGEST, .status = "verified"};
}

TEST(LogicalResourceIdentity, NormalizesFieldsAndRefusesWhatDoesNotQualify) {
    struct Case {
        const char* name;
        std::string device_id;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(NativeResource&);
        bool logical;
        bool content;
    };
    // "blank asset" is the row where the two results differ: the content identity has no asset
    // field, so it still stands when the asset is blank.
    const Case cases[] = {
        {"as sent", "phone", [](NativeResource&) {}, true, true},
        {"upload missing", "phone", [](NativeResource& r) { r.upload_id = "other"; }, false, false},
        {"blank device", " \u00a0", [](NativeResource&) {}, false, false},
        {"blank asset", "phone", [](NativeResource& r) { r.asset_id = "  "; }, false, true},
        {"blank type", "phone", [](NativeResource& r) { r.resource_type = "\t"; }, false, false},
        {"size 0", "phone", [](NativeResource& r) { r.size = 0; }, false, false},
        {"digest short", "phone", [](NativeResource& r) { r.sha256.pop_back(); }, false, false},
        {"digest long", "phone", [](NativeResource& r) { r.sha256 += "0"; }, false, false},
        {"digest not hex", "phone", [](NativeResource& r) { r.sha256[3] = 'g'; }, false, false},
        {"digest with inner space", "phone", [](NativeResource& r) { r.sha256[3] = ' '; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeResource resource = sample();
        c.change(resource);
        const NativeUploadMap uploads = uploads_with(c.device_id);
        EXPECT_EQ(logical_resource_identity(resource, uploads).has_value(), c.logical);
        EXPECT_EQ(stored_resource_content_identity(resource, uploads).has_value(), c.content);
    }
}

TEST(LogicalResourceIdentity, TrimsAndLowerCasesSoEqualContentMeetsInOneKey) {
    NativeResource resource = sample();
    resource.asset_id = " asset\n";
    resource.resource_type = "\u3000photo ";
    // Blanks are removed before the length counts, so this still qualifies as 64 digits, and its
    // upper-case letters are lowered to match DIGEST.
    resource.sha256 = "  0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef ";
    const NativeUploadMap uploads = uploads_with("  phone ");

    const auto identity = logical_resource_identity(resource, uploads);
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, (LogicalResourceIdentity{"phone", "asset", "photo", DIGEST, 10}));
    const auto content = stored_resource_content_identity(resource, uploads);
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, (StoredResourceContentIdentity{"phone", "photo", DIGEST, 10}));

    // A lookup in a hash set needs equal hashes as well as equal fields, so this covers both for
    // the two spellings. The changed size alone must make another key.
    std::unordered_set<LogicalResourceIdentity> seen{*identity};
    EXPECT_TRUE(seen.contains(*logical_resource_identity(sample(), uploads_with("phone"))));
    LogicalResourceIdentity other_size = *identity;
    other_size.size = 11;
    EXPECT_FALSE(seen.contains(other_size));
}

}  // namespace
}  // namespace kestrova::native_receiver
