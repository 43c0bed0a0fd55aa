#pragma once
// Folders a paired phone may list and create inside one granted folder of a backup space.
//
// The granted folder, the parent of a new folder and the new folder itself are known by
// device, inode and birth time; a folder replaced, moved or swapped since is refused. A new
// folder appears in one step and at most once: it is made as a hidden staging folder, the
// creation is saved with the grant, and only then is it renamed into place without replacing
// anything, so a repeated request completes or confirms the same creation.
//
// The module keeps no state beyond the grant it is given; callers serialize access (the
// receiver's core mutex).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/fault_injection.hpp"
#include "common/http_error.hpp"
#include "common/json_record.hpp"
#include "common/result.hpp"
#include "native_receiver/folders/directory_error.hpp"
#include "native_receiver/folders/managed_directories_unix.hpp"
#include "native_receiver/records/directory_grant.hpp"

namespace kestrova::native_receiver::folders {

using native_receiver::DirectoryCreation;
using native_receiver::DirectoryGrant;
using native_receiver::DirectoryIdentity;

inline constexpr std::size_t MAX_CREATIONS = 128;
inline constexpr std::string_view STAGING_PREFIX = ".kestrova-provision-";
inline constexpr mode_t NEW_DIRECTORY_MODE = 0700;  // less the umask; kept when published
inline constexpr std::size_t REQUEST_BODY_LIMIT = 4096;

// Body of POST "/api/v1/backup-directories/list".
struct ListDirectories {
    std::vector<std::string> parent;  // names below the granted folder; empty: the folder itself
};

constexpr auto json_record(std::type_identity<ListDirectories>) {
    using T = ListDirectories;
    return json::record<T>("ListDirectories", json::field("parent", &T::parent)).refuse_unknown_fields();
}

// Body of POST "/api/v1/backup-directories/create".
struct CreateDirectory {
    std::vector<std::string> parent;
    std::string name;
    std::string request_id;  // the phone's id of this creation: a lower-case canonical UUID
};

constexpr auto json_record(std::type_identity<CreateDirectory>) {
    using T = CreateDirectory;
    using json::field;
    return json::record<T>("CreateDirectory",
                           field("parent", &T::parent),
                           field("name", &T::name),
                           field("request_id", &T::request_id))
        .refuse_unknown_fields();
}

// A body over 4096 bytes: 413 "Backup directory request is too large"; one that does not read
// as the record: 400 "Invalid backup directory request".
HttpResult<ListDirectories> read_list_directories(std::string_view body);
HttpResult<CreateDirectory> read_create_directory(std::string_view body);

// 36 characters: lower-case hex digits with hyphens at the 9th, 14th, 19th and 24th only.
bool is_request_id(std::string_view text);

// ".kestrova-provision-" followed only by a-z, 0-9, "-" and "." (the suffix may be empty).
bool is_staging_name(std::string_view text);

// A grant of `chosen` (the backup folder itself or a folder inside it), both canonicalized.
// Either missing: Unavailable. Outside the backup folder, the file-system root, or a
// component below the backup folder that breaks the name rule: InvalidNameOrPath.
DirectoryResult<DirectoryGrant> new_directory_grant(const std::filesystem::path& backup_root,
                                                    const std::filesystem::path& chosen);

// A descriptor of the granted folder, walked from the root without links, whose identity is
// still the grant's; the caller owns it.
DirectoryResult<sys::Fd> open(const DirectoryGrant& grant);

// Whether the grant lies in `backup_root` and still opens as the same folder. Never fails.
bool matches_backup_root(const DirectoryGrant& grant, const std::filesystem::path& backup_root);

// The last component of `root`, invalid UTF-8 shown as U+FFFD; none without one.
std::optional<std::string> display_name(const DirectoryGrant& grant);

// The visible sub-folders of `parent`, sorted by their bytes: real folders on the grant's
// device with acceptable names; files, links, hidden names and unopenable entries left out.
DirectoryResult<std::vector<std::string>> list(const DirectoryGrant& grant, const std::vector<std::string>& parent);

// Makes the hidden staging folder for `request` directly inside the granted folder, synced,
// and returns the creation to record. Leaves nothing behind when it fails.
DirectoryResult<DirectoryCreation> prepare(const DirectoryGrant& grant, const CreateDirectory& request,
                                           std::string_view staging_suffix);

// Moves the staging folder into place under its name without replacing anything, or confirms
// that it is already there. InUse when another entry holds the name.
DirectoryResult<void> publish(const DirectoryGrant& grant, const DirectoryCreation& creation);

// Removes the creation's staging folder when it is still the same, empty folder. Never fails.
void discard_staging(const DirectoryGrant& grant, const DirectoryCreation& creation);

// Saves a changed grant with its device record (the receiver core's store_directory_grant).
using SaveGrant = std::function<Status(const DirectoryGrant&)>;
// The staging suffix of a new creation: secure_random_id("dir") unless a test says otherwise.
using MakeStagingSuffix = std::function<Result<std::string>()>;
Result<std::string> random_staging_suffix();

// The whole creation of the create route once the grant is found and the body read: checks
// the request id, repeats a recorded creation or prepares a new one, saves it through `save`
// and publishes it. The answer is the new folder's name; failures are the receiver's answers
// (a kind's answer, or 500 with the text of a failed save or random source).
HttpResult<std::string> create_directory(const DirectoryGrant& grant, const CreateDirectory& request,
                                         const SaveGrant& save,
                                         const MakeStagingSuffix& make_suffix = random_staging_suffix);

}  // namespace kestrova::native_receiver::folders
