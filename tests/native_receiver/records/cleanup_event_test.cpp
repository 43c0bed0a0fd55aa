/*
 * Checks the JSON form of cleanup events and the resource summaries inside them. Events are read
 * from text, written back compact and indented, and compared character by character, so key order
 * and defaults are part of what is fixed here. Two tests cut or splice the shared minimal text,
 * and the expected error columns depend on its exact length, so editing it can shift them. The
 * last test derives summaries from resources.
 */
#include "native_receiver/records/cleanup_event.hpp"

#include <gtest/gtest.h>

namespace kestrova::native_receiver {
namespace {

// The thirteen required keys only.
constexpr std::string_view minimal =
    R"({"cleanup_event_id":"cleanup-1","upload_id":"upload-1","asset_id":"asset-1",)"
    R"("device_id":"phone-1","device_name":"Ann's iPhone","resource_ids":["r1","r2"],)"
    R"("resource_count":2,"total_bytes":3072,"media_types":["image/heic","video/quicktime"],)"
    R"("resource_summaries":[{"extension":"HEIC","media_type":"image/heic","resource_type":"photo","size":2048},)"
    R"({"extension":"MOV","media_type":"video/quicktime","resource_type":"paired_video","size":1024}],)"
    R"("audited_at":"","deleted_at":"2024-05-02T08:00:00Z","reported_at":"2024-05-02T08:00:05Z"})";

std::string error_of(const Result<NativeCleanupEvent>& result) {
    return result ? std::string("(no error)") : result.error();
}

TEST(NativeCleanupEventJson, MissingCaptureMetadataReadsAsAbsentAndIsWrittenBack) {
    const auto event = read_native_cleanup_event(minimal);
    ASSERT_TRUE(event) << event.error();
    EXPECT_FALSE(event->captured_at || event->location_latitude || event->location_longitude);
    EXPECT_TRUE(event->album_titles.empty());
    EXPECT_FALSE(event->favorite || event->hidden);
    // The six keys left out of the input come back between resource_summaries and audited_at: null
    // for capture time and place, an empty list, and false twice.
    const std::string expected =
        R"({"cleanup_event_id":"cleanup-1","upload_id":"upload-1","asset_id":"asset-1",)"
        R"("device_id":"phone-1","device_name":"Ann's iPhone","resource_ids":["r1","r2"],)"
        R"("resource_count":2,"total_bytes":3072,"media_types":["image/heic","video/quicktime"],)"
        R"("resource_summaries":[{"extension":"HEIC","media_type":"image/heic","resource_type":"photo","size":2048},)"
        R"({"extension":"MOV","media_type":"video/quicktime","resource_type":"paired_video","size":1024}],)"
        R"("captured_at":null,"location_latitude":null,"location_longitude":null,"album_titles":[],)"
        R"("favorite":false,"hidden":false,)"
        R"("audited_at":"","deleted_at":"2024-05-02T08:00:00Z","reported_at":"2024-05-02T08:00:05Z"})";
    EXPECT_EQ(write_json(*event), expected);

    const std::string pretty = write_json_pretty(*event);
    EXPECT_EQ(pretty, nlohmann::ordered_json::parse(expected).dump(2));
    const auto again = read_native_cleanup_event(pretty);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(write_json(*again), expected);
    // The expected side goes through plain nlohmann::json, which sorts its keys, so this dump is
    // alphabetical instead of following the writer's order.
    EXPECT_EQ(json_value(*event).dump(), nlohmann::json::parse(expected).dump());
}

TEST(NativeCleanupEventJson, SummariesOfAnyShapeAreKept) {
    std::string text(minimal);
    // 18446744073709551615 is 2^64 - 1, which a double can't hold exactly, so it survives only if
    // large integers stay integers.
    const std::string summaries = R"([1,-2,2.5,"x",null,true,[{"a":18446744073709551615}],{"a":{},"z":[]}])";
    const auto at = text.find(R"("resource_summaries":)") + std::string_view(R"("resource_summaries":)").size();
    // The start is the opening bracket, and the + 1 puts the end just past the closing one, so the
    // replacement covers the whole array.
    const auto end = text.find(R"(],"audited_at")") + 1;
    text.replace(at, end - at, summaries);
    const auto event = read_native_cleanup_event(text);
    ASSERT_TRUE(event) << event.error();
    ASSERT_EQ(event->resource_summaries.size(), 8u);
    EXPECT_TRUE(event->resource_summaries[0].is_number_unsigned());
    EXPECT_TRUE(event->resource_summaries[1].is_number_integer());
    EXPECT_TRUE(event->resource_summaries[2].is_number_float());
    const std::string written = write_json(*event);
    EXPECT_NE(written.find(R"("resource_summaries":)" + summaries + ","), std::string::npos) << written;
}

TEST(NativeCleanupEventJson, ReadFaults) {
    // The key goes with its trailing comma to leave valid JSON. A text that isn't found makes
    // erase throw std::out_of_range, since find then returns npos.
    const auto without = [](std::string_view key_and_value) {
        std::string text(minimal);
        text.erase(text.find(key_and_value), key_and_value.size());
        return text;
    };
    // An absent key is reported at the closing brace: minimal has 528 characters, so cutting the
    // 16 of the audited_at entry gives column 512, and cutting the 19 of resource_count gives 509.
    // A value of the wrong type is reported where it starts, ahead of absent keys. Album titles
    // may be left out but not null.
    const struct { std::string text; std::string error; } cases[] = {
        {without(R"("audited_at":"",)"), "missing field `audited_at` at line 1 column 512"},
        {without(R"("resource_count":2,)"), "missing field `resource_count` at line 1 column 509"},
        {R"({"resource_ids":"r1"})", R"(invalid type: string "r1", expected a sequence at line 1 column 17)"},
        {R"({"resource_summaries":{}})", "invalid type: map, expected a sequence at line 1 column 23"},
        {R"({"album_titles":null})", "invalid type: null, expected a sequence at line 1 column 17"},
        {R"({"total_bytes":-3})", "invalid value: integer `-3`, expected u64 at line 1 column 16"},
        {"[]", "invalid length 0, expected struct NativeCleanupEvent with 19 elements at line 1 column 2"},
        {"true", "invalid type: boolean `true`, expected struct NativeCleanupEvent at line 1 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(read_native_cleanup_event(c.text)), c.error) << c.text;
    }
}

TEST(NativeCleanupEventJson, ResourceSummary) {
    // Only the part after the last slash counts, then its last dot. A dot at index 0 gives
    // unknown, but in ".." the last dot is at index 1, so the empty rest after it is the
    // extension.
    const struct { std::string filename; std::string extension; } cases[] = {
        {"IMG_0001.HEIC", "HEIC"},  // case kept
        {"archive.tar.gz", "gz"},
        {"README", "unknown"},
        {".profile", "unknown"},     // its only dot leads
        {"clip.", ""},               // ends with a dot
        {"..", ""},
        {"photos.d/README", "unknown"},  // the last path component counts
        {"photos/.hidden", "unknown"},
        {"a/b.jpg", "jpg"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resource_summary_extension(c.filename), c.extension) << c.filename;
    }
    NativeResource resource;
    resource.filename = "IMG_0001.HEIC";
    resource.media_type = "image/heic";
    resource.resource_type = "photo";
    resource.size = 18446744073709551615u;
    const nlohmann::json summary = cleanup_resource_summary(resource);
    EXPECT_EQ(summary.dump(),
              R"({"extension":"HEIC","media_type":"image/heic","resource_type":"photo","size":18446744073709551615})");
}

}  // namespace
}  // namespace kestrova::native_receiver
