/*
 * Checks a bundle's text from the outside in: it is parsed, compared byte for byte with its own
 * pretty dump, and then the member names of its objects are compared as sets, so a missing member
 * and an extra one both fail. The checks are gtest expectations, which record a failure and go on,
 * so one run can report several differences. The parsed bundle goes back to the caller, which can
 * then compare the values that vary.
 */
#pragma once
// The diagnostics bundle's schema, "kestrova-desktop-diagnostics-v2-redacted", member by member:
// its pretty form, the members of every object and the fixed texts. What depends on the
// receiver and the request (URLs, counts, masked ids) is the caller's to check.

#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrova::testing {

// items() also walks arrays, with the indexes as keys, so the type test keeps an array from
// yielding "0", "1" and so on. Anything but an object gives the empty set, which fails the
// caller's comparison without an exception.
inline std::set<std::string> keys_of(const nlohmann::json& object) {
    std::set<std::string> keys;
    if (!object.is_object()) return keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

// Shared by device entries and resource rows. A member with a null value still counts as present;
// leaving it out fails.
inline const std::set<std::string> DEVICE_INFO_KEYS = {
    "device_kind",   "display_name",           "localized_model",         "model",
    "model_identifier", "storage_available_bytes", "storage_capacity_bytes", "system_name",
    "system_version", "user_assigned_name",    "vendor_identifier"};

// A device info is copied only as the redacted object, or null when the receiver had none.
inline void expect_device_info(const nlohmann::json& info, std::string_view where) {
    if (info.is_null()) return;
    EXPECT_EQ(keys_of(info), DEVICE_INFO_KEYS) << where << ": " << info.dump();
}

// The bundle file's text, parsed; null (with failures) when it is not a bundle of the schema.
inline nlohmann::json expect_diagnostics_bundle_schema(const std::string& text) {
    // The false turns exceptions off: broken text gives a discarded value, for which is_object()
    // is false, so it ends in the failure below and not in a throw.
    const nlohmann::json bundle = nlohmann::json::parse(text, nullptr, false);
    EXPECT_TRUE(bundle.is_object()) << text.substr(0, 300);
    // gtest's ASSERT macros need a void function, so the expectation above and this return
    // together stop the checks.
    if (!bundle.is_object()) return nullptr;
    EXPECT_EQ(text, bundle.dump(2)) << "pretty, keys in byte order, no newline at the end";

    EXPECT_EQ(keys_of(bundle), (std::set<std::string>{"devices", "filters", "generated_at", "health", "privacy",
                                                        "receiver_url", "resources", "schema", "summary"}));
    EXPECT_EQ(bundle["schema"], "kestrova-desktop-diagnostics-v2-redacted");
    EXPECT_TRUE(bundle["generated_at"].is_string());
    EXPECT_TRUE(bundle["receiver_url"].is_string());
    // Arrays compare in order, so the excluded texts must come in this sequence as well as with
    // this wording.
    EXPECT_EQ(bundle["privacy"],
              (nlohmann::json{{"excluded",
                               {"receiver auth token", "full backup paths", "thumbnail cache image contents",
                                "raw resource filenames", "resource SHA-256 values", "raw search query text",
                                "raw device identifiers", "raw device names", "raw upload identifiers",
                                "raw asset identifiers"}},
                              {"mode", "shareable_redacted"}}));

    const nlohmann::json& filters = bundle["filters"];
    EXPECT_EQ(keys_of(filters), (std::set<std::string>{"device_id", "limit", "offset", "query", "status"}));
    // The parser stores integers from zero up as unsigned, so a negative number, a fraction, a
    // string or null fails.
    EXPECT_TRUE(filters["limit"].is_number_unsigned() && filters["offset"].is_number_unsigned()) << filters.dump();
    EXPECT_TRUE(filters["query"].is_null() || filters["query"] == "redacted search query") << filters.dump();

    // Two shapes pass, an answer or an error; a mixture of their members fails.
    const auto health = keys_of(bundle["health"]);
    EXPECT_TRUE(health == std::set<std::string>({"service", "status"}) || health == std::set<std::string>({"error"}))
        << bundle["health"].dump();

    EXPECT_EQ(keys_of(bundle["summary"]),
              (std::set<std::string>{"backup_root", "device_count", "latest_upload_at", "media_counts",
                                     "resource_counts", "total_bytes", "total_resources", "verified_bytes",
                                     "verified_resources"}));
    const nlohmann::json& root = bundle["summary"]["backup_root"];
    // Null is tested first because reading it as a string throws.
    EXPECT_TRUE(root.is_null() || root.get<std::string>().starts_with("redacted path")) << root;

    const nlohmann::json& devices = bundle["devices"];
    EXPECT_EQ(keys_of(devices), std::set<std::string>{"devices"});
    EXPECT_TRUE(devices["devices"].is_array());
    // An empty list passes; how many entries there must be is left to the caller.
    for (const nlohmann::json& device : devices["devices"]) {
        EXPECT_EQ(keys_of(device), (std::set<std::string>{"client_device_id", "client_device_name", "device_info",
                                                           "last_seen_at", "paired_at", "resource_count",
                                                           "storage_layout", "storage_path_pattern", "upload_count",
                                                           "verified_bytes", "verified_resource_count"}))
            << device.dump();
        expect_device_info(device["device_info"], "device");
    }

    const nlohmann::json& resources = bundle["resources"];
    EXPECT_EQ(keys_of(resources), (std::set<std::string>{"limit", "offset", "resources", "total"}));
    EXPECT_TRUE(resources["resources"].is_array());
    for (const nlohmann::json& row : resources["resources"]) {
        EXPECT_EQ(keys_of(row),
                  (std::set<std::string>{"asset_id", "captured_at", "device_id", "device_info", "device_name",
                                         "error", "filename", "final_path", "media_type", "received_bytes",
                                         "resource_id", "resource_type", "size", "status", "storage_layout",
                                         "storage_path_pattern", "updated_at", "upload_created_at", "upload_id"}))
            << row.dump();
        expect_device_info(row["device_info"], "resource row");
    }
    // Returned even when checks above failed: an object here tells the caller only that the text
    // parsed as one.
    return bundle;
}

}  // namespace kestrova::testing
