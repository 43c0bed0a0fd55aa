/*
 * Passes the reading and writing of three directory records to the shared json templates, which
 * work from the json_record descriptions in the header, so a changed field is changed there and
 * not here.
 */
#include "native_receiver/records/directory_grant.hpp"

namespace kestrova::native_receiver {

// Writing a grant can fail because its root is a filesystem path that may not be valid UTF-8,
// hence the Result on all three writers.
Result<std::string> write_json(const DirectoryGrant& grant) { return json::write(grant); }
Result<std::string> write_json_pretty(const DirectoryGrant& grant) { return json::write_pretty(grant); }
Result<nlohmann::json> json_value(const DirectoryGrant& grant) { return json::to_value(grant); }
Result<DirectoryGrant> read_directory_grant(std::string_view text) {
    return json::read<DirectoryGrant>(text);
}

// An identity holds only integers, so its writers have no failure to report and return the value
// itself.
std::string write_json(const DirectoryIdentity& identity) { return json::write(identity); }
std::string write_json_pretty(const DirectoryIdentity& identity) { return json::write_pretty(identity); }
nlohmann::json json_value(const DirectoryIdentity& identity) { return json::to_value(identity); }
Result<DirectoryIdentity> read_directory_identity(std::string_view text) {
    return json::read<DirectoryIdentity>(text);
}

std::string write_json(const DirectoryCreation& creation) { return json::write(creation); }
std::string write_json_pretty(const DirectoryCreation& creation) { return json::write_pretty(creation); }
nlohmann::json json_value(const DirectoryCreation& creation) { return json::to_value(creation); }
Result<DirectoryCreation> read_directory_creation(std::string_view text) {
    return json::read<DirectoryCreation>(text);
}

}  // namespace kestrova::native_receiver
