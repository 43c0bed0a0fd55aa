#pragma once
// A phone's access to one folder of a backup space, kept inside its device record: the
// records and their JSON form. What the grant allows is the managed-directories module's.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace kestrova::native_receiver {

// The identity of one opened folder; equal when all four fields are equal.
struct DirectoryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t created_seconds = 0;
    std::uint32_t created_nanos = 0;

    bool operator==(const DirectoryIdentity&) const = default;
};

constexpr auto json_record(std::type_identity<DirectoryIdentity>) {
    using T = DirectoryIdentity;
    using json::field;
    return json::record<T>("DirectoryIdentity",
                           field("device", &T::device),
                           field("inode", &T::inode),
                           field("created_seconds", &T::created_seconds),
                           field("created_nanos", &T::created_nanos));
}

// One folder creation asked for by the phone, from its preparation on.
struct DirectoryCreation {
    std::vector<std::string> parent;  // folder names below the granted folder, as sent
    std::string name;                 // as sent, not normalized
    std::string staging;              // hidden staging folder directly inside the granted folder
    DirectoryIdentity identity;       // of the staging folder, later of the published folder
    DirectoryIdentity parent_identity;

    bool operator==(const DirectoryCreation&) const = default;
};

constexpr auto json_record(std::type_identity<DirectoryCreation>) {
    using T = DirectoryCreation;
    using json::field;
    return json::record<T>("DirectoryCreation",
                           field("parent", &T::parent),
                           field("name", &T::name),
                           field("staging", &T::staging),
                           field("identity", &T::identity),
                           field("parent_identity", &T::parent_identity));
}

struct DirectoryGrant {
    std::filesystem::path root;  // canonical absolute path of the granted folder
    DirectoryIdentity identity;  // of the granted folder when it was granted
    // Keyed by request id; a std::map so the JSON form lists them in byte order.
    std::map<std::string, DirectoryCreation> creations;

    bool operator==(const DirectoryGrant&) const = default;
};

constexpr auto json_record(std::type_identity<DirectoryGrant>) {
    using T = DirectoryGrant;
    using json::field;
    using enum json::Presence;
    return json::record<T>("DirectoryGrant",
                           field("root", &T::root),
                           field("identity", &T::identity),
                           field("creations", &T::creations, defaulted));
}

// A root that is not valid UTF-8 cannot be written: "path contains invalid UTF-8 characters".
Result<std::string> write_json(const DirectoryGrant& grant);
Result<std::string> write_json_pretty(const DirectoryGrant& grant);
Result<nlohmann::json> json_value(const DirectoryGrant& grant);
Result<DirectoryGrant> read_directory_grant(std::string_view text);

std::string write_json(const DirectoryIdentity& identity);
std::string write_json_pretty(const DirectoryIdentity& identity);
nlohmann::json json_value(const DirectoryIdentity& identity);
Result<DirectoryIdentity> read_directory_identity(std::string_view text);

std::string write_json(const DirectoryCreation& creation);
std::string write_json_pretty(const DirectoryCreation& creation);
nlohmann::json json_value(const DirectoryCreation& creation);
Result<DirectoryCreation> read_directory_creation(std::string_view text);

}  // namespace kestrova::native_receiver
