/*
 * Lists and creates folders beneath one granted folder. A grant pairs a canonical path with the
 * identity of the folder found there; listing, preparing, publishing and discarding start by
 * opening that path and comparing identities, since a path may come to name another folder.
 * Creation has three steps: prepare makes an empty folder under a staging name in the granted
 * folder, the caller's save function records it, and publish renames it to its final place.
 * Because the record exists before the rename, a repeated request id resumes at publish.
 */
#include "native_receiver/folders/managed_directories.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>

#include "common/identifiers.hpp"
#include "common/utf8.hpp"

namespace kestrova::native_receiver::folders {
namespace {

namespace fs = std::filesystem;
using unix::directory_identity;
using unix::open_child;
using unix::open_parent;
using unix::require_unused_name;
using unix::visible_component;

constexpr std::string_view INVALID_REQUEST = "Invalid backup directory request";
constexpr std::string_view REQUEST_TOO_LARGE = "Backup directory request is too large";

template <class T>
HttpResult<T> read_request(std::string_view body) {
    // Checked before parsing, so an oversized body gets its own answer instead of the general one
    // for a malformed request.
    if (body.size() > REQUEST_BODY_LIMIT) return http_fail(HttpError::payload_too_large(std::string(REQUEST_TOO_LARGE)));
    auto request = json::read<T>(body, json::ReadOptions{.max_bytes = REQUEST_BODY_LIMIT});
    if (!request) return http_fail(HttpError::bad_request(std::string(INVALID_REQUEST)));
    return std::move(*request);
}

// A slash is not among these bytes, so a staging name stays a single entry of the granted folder.
bool is_staging_suffix_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// `inner` is `outer` or lies inside it, compared component by component.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    // Reaching the end of `outer` means that all its components matched: /a/b lies within /a, but
    // /ab does not, although a plain string prefix test would accept it.
    return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

DirectoryResult<void> sync_folder(int fd) {
    if (auto synced = sys::fsync(fd); !synced) {
        // A code of 0 carries no error number to classify, so it becomes Io.
        const int code = synced.error().os_code;
        return directory_fail(code != 0 ? directory_error_from_errno(code) : DirectoryError::Io);
    }
    return {};
}

// A publishing rename adds an entry to one folder and removes one from the other, so both have to
// be flushed.
DirectoryResult<void> sync_parent_and_granted(int parent, int granted) {
    if (auto synced = sync_folder(parent); !synced) return synced;
    return sync_folder(granted);
}

}  // namespace

HttpResult<ListDirectories> read_list_directories(std::string_view body) {
    return read_request<ListDirectories>(body);
}

HttpResult<CreateDirectory> read_create_directory(std::string_view body) {
    return read_request<CreateDirectory>(body);
}

// Accepts the 8-4-4-4-12 form of a UUID in lower case only. Ids are looked up as exact text, so
// one id cannot be recorded twice under different letter case.
bool is_request_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool is_staging_name(std::string_view text) {
    if (!text.starts_with(STAGING_PREFIX)) return false;
    return std::all_of(text.begin() + STAGING_PREFIX.size(), text.end(), is_staging_suffix_byte);
}

DirectoryResult<DirectoryGrant> new_directory_grant(const fs::path& backup_root, const fs::path& chosen) {
    // A NUL byte would cut the path short in the system calls and name another folder.
    if (sys::has_nul(chosen) || sys::has_nul(backup_root)) return directory_fail(DirectoryError::Unavailable);
    std::error_code ec;
    // canonical resolves links and requires the folder to exist, so the containment test below
    // compares real locations rather than spellings.
    const fs::path root = fs::canonical(chosen, ec);
    if (ec) return directory_fail(DirectoryError::Unavailable);
    const fs::path backup = fs::canonical(backup_root, ec);
    if (ec) return directory_fail(DirectoryError::Unavailable);

    if (!lies_within(root, backup)) return directory_fail(DirectoryError::InvalidNameOrPath);
    // The file-system root has no parent folder, and is never granted.
    if (!root.has_relative_path()) return directory_fail(DirectoryError::InvalidNameOrPath);
    // Every folder name from the backup folder down must be one a phone could have made, so a
    // folder inside a hidden one (the metadata folder) cannot be granted.
    const fs::path below = root.lexically_relative(backup);
    // For a backup folder /data/b and a chosen /data/b/x/y, this visits x and y; the parts above
    // the backup folder are not judged.
    for (const auto& component : below) {
        const auto& text = component.native();
        if (text == ".") continue;  // the backup folder itself
        if (!is_valid_utf8(text) || !visible_component(text)) {
            return directory_fail(DirectoryError::InvalidNameOrPath);
        }
    }

    auto folder = unix::open_absolute(root);
    if (!folder) return directory_fail(folder.error());
    // The identity is read from the open descriptor, not looked up by path again, so it belongs to
    // the very folder that was opened.
    auto identity = directory_identity(folder->get());
    if (!identity) return directory_fail(identity.error());
    return DirectoryGrant{.root = root, .identity = *identity, .creations = {}};
}

// Reopens the stored path and accepts it only with the identity recorded at granting. A folder
// that was deleted and replaced by another at the same path gives Unavailable.
DirectoryResult<sys::Fd> open(const DirectoryGrant& grant) {
    auto folder = unix::open_absolute(grant.root);
    if (!folder) return directory_fail(folder.error());
    auto identity = directory_identity(folder->get());
    if (!identity) return directory_fail(identity.error());
    if (*identity != grant.identity) return directory_fail(DirectoryError::Unavailable);
    return std::move(*folder);
}

bool matches_backup_root(const DirectoryGrant& grant, const fs::path& backup_root) {
    if (sys::has_nul(backup_root)) return false;
    std::error_code ec;
    // The backup root is resolved afresh on each call, as its links may have changed, while the
    // grant keeps the canonical path it was made with.
    const fs::path backup = fs::canonical(backup_root, ec);
    if (ec) return false;
    if (!lies_within(grant.root, backup)) return false;
    return open(grant).has_value();
}

std::optional<std::string> display_name(const DirectoryGrant& grant) {
    const fs::path name = grant.root.filename();
    if (name.empty()) return std::nullopt;
    // File names are bytes and need not be valid UTF-8, so the result is for display and may not
    // lead back to the folder.
    return lossy_utf8(name.native());
}

DirectoryResult<std::vector<std::string>> list(const DirectoryGrant& grant, const std::vector<std::string>& parent) {
    auto granted = open(grant);
    if (!granted) return directory_fail(granted.error());
    auto folder = open_parent(granted->get(), parent, grant.identity.device);
    if (!folder) return directory_fail(folder.error());
    auto entries = unix::scan(folder->get());
    if (!entries) return directory_fail(entries.error());

    std::vector<std::string> names;
    std::string_view entry;
    for (;;) {
        auto more = entries->next(entry);
        if (!more) return directory_fail(more.error());
        if (!*more) break;
        // An entry with an unsuitable name is left out without failing the listing; an error from
        // the scan itself fails the whole call.
        if (!is_valid_utf8(entry) || !visible_component(entry)) continue;
        // Only what opens as a folder on the same device without a link counts.
        if (open_child(folder->get(), entry, grant.identity.device)) names.emplace_back(entry);
    }
    std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned
    return names;
}

// Makes the new folder under its staging name in the granted folder, not yet in the requested
// parent. The checks that can refuse the request come before the mkdir, so a refusal leaves
// nothing behind.
DirectoryResult<DirectoryCreation> prepare(const DirectoryGrant& grant, const CreateDirectory& request,
                                           std::string_view staging_suffix) {
    if (!visible_component(request.name) || request.parent.size() > MAX_CREATE_PARENT_NAMES) {
        return directory_fail(DirectoryError::InvalidNameOrPath);
    }
    // publish accepts only such staging names; refuse here what could never be published.
    std::string staging = std::string(STAGING_PREFIX).append(staging_suffix);
    if (!is_staging_name(staging)) return directory_fail(DirectoryError::InvalidNameOrPath);

    auto granted = open(grant);
    if (!granted) return directory_fail(granted.error());
    const std::uint64_t device = grant.identity.device;
    auto parent = open_parent(granted->get(), request.parent, device);
    if (!parent) return directory_fail(parent.error());
    auto parent_identity = directory_identity(parent->get());
    if (!parent_identity) return directory_fail(parent_identity.error());
    // An early answer only: the name can still be taken before the rename, so publish checks it
    // again.
    if (auto unused = require_unused_name(parent->get(), request.name); !unused) {
        return directory_fail(unused.error());
    }

    // mkdir fails when the staging name exists, so a folder already there is not adopted as the
    // new one.
    if (auto made = sys::mkdir_at(granted->get(), staging, NEW_DIRECTORY_MODE); !made) {
        const int code = made.error().os_code;
        return directory_fail(code != 0 ? directory_error_from_errno(code) : DirectoryError::Io);
    }
    // The steps after the mkdir share this lambda so that a failure in any of them reaches the
    // single cleanup below.
    auto staged = [&]() -> DirectoryResult<DirectoryIdentity> {
        auto folder = open_child(granted->get(), staging, device);
        if (!folder) return directory_fail(directory_error_from_errno(folder.error()));
        auto identity = directory_identity(folder->get());
        if (!identity) return identity;
        // The new entry must be durable before the creation is recorded.
        if (auto synced = sync_folder(granted->get()); !synced) return directory_fail(synced.error());
        return identity;
    }();
    if (!staged) {
        (void)sys::unlink_at(granted->get(), staging, AT_REMOVEDIR);
        return directory_fail(staged.error());
    }
    return DirectoryCreation{
        .parent = request.parent,
        .name = request.name,
        .staging = std::move(staging),
        .identity = *staged,
        .parent_identity = *parent_identity,
    };
}

// Can be repeated with the same record. If the final name already holds the recorded folder, only
// the flush is done again; if it holds another folder, the result is InUse; otherwise the staging
// folder is renamed into place.
DirectoryResult<void> publish(const DirectoryGrant& grant, const DirectoryCreation& creation) {
    if (!visible_component(creation.name) || !is_staging_name(creation.staging)) {
        return directory_fail(DirectoryError::InvalidNameOrPath);
    }
    auto granted = open(grant);
    if (!granted) return directory_fail(granted.error());
    const std::uint64_t device = grant.identity.device;
    auto parent = open_parent(granted->get(), creation.parent, device);
    if (!parent) return directory_fail(parent.error());
    auto parent_identity = directory_identity(parent->get());
    if (!parent_identity) return directory_fail(parent_identity.error());
    // The parent's path may now lead to a different folder than the one prepare saw; the new
    // folder must not end up there.
    if (*parent_identity != creation.parent_identity) return directory_fail(DirectoryError::Unavailable);

    // A failure to open is not reported here: the name may be free or belong to something other
    // than a folder, which require_unused_name settles before the rename.
    if (auto existing = open_child(parent->get(), creation.name, device)) {
        auto identity = directory_identity(existing->get());
        if (!identity) return directory_fail(identity.error());
        if (*identity != creation.identity) return directory_fail(DirectoryError::InUse);
        // Published before, perhaps with a flush that failed: flush again.
        return sync_parent_and_granted(parent->get(), granted->get());
    }

    auto staged = open_child(granted->get(), creation.staging, device);
    if (!staged) return directory_fail(directory_error_from_errno(staged.error()));
    auto staged_identity = directory_identity(staged->get());
    if (!staged_identity) return directory_fail(staged_identity.error());
    // The staging name alone proves nothing; only the folder that prepare made may be moved to the
    // final name.
    if (*staged_identity != creation.identity) return directory_fail(DirectoryError::Unavailable);
    if (auto unused = require_unused_name(parent->get(), creation.name); !unused) {
        return directory_fail(unused.error());
    }
    // The parent stays open from its identity check to here, so a swapped path cannot redirect
    // the rename; RENAME_NOREPLACE keeps it from replacing anything that appeared meanwhile.
    if (auto renamed = sys::rename_at(granted->get(), creation.staging, parent->get(), creation.name,
                                      RENAME_NOREPLACE);
        !renamed) {
        // If the name was taken after the check above, the rename fails with EEXIST, which becomes
        // InUse and a 409.
        const int code = renamed.error().os_code;
        return directory_fail(code != 0 ? publish_rename_error(code) : DirectoryError::Io);
    }
    return sync_parent_and_granted(parent->get(), granted->get());
}

void discard_staging(const DirectoryGrant& grant, const DirectoryCreation& creation) {
    if (!is_staging_name(creation.staging)) return;
    auto granted = open(grant);
    if (!granted) return;
    auto staged = open_child(granted->get(), creation.staging, grant.identity.device);
    if (!staged) return;
    auto identity = directory_identity(staged->get());
    // Another folder that has come to hold the staging name is left alone.
    if (!identity || *identity != creation.identity) return;
    // Only an empty folder goes: one that has meanwhile received entries stays.
    (void)sys::unlink_at(granted->get(), creation.staging, AT_REMOVEDIR);
}

Result<std::string> random_staging_suffix() { return native_receiver::secure_random_id("dir"); }

// Runs prepare, save and publish in that order. If the process stops after the save, the client
// repeats the request with the same id, finds the record and goes straight to publish; saving
// after the rename would leave a published folder that a repeat could not recognise as its own.
HttpResult<std::string> create_directory(const DirectoryGrant& grant, const CreateDirectory& request,
                                         const SaveGrant& save, const MakeStagingSuffix& make_suffix) {
    if (!is_request_id(request.request_id)) return http_fail(directory_http_error(DirectoryError::InvalidNameOrPath));

    DirectoryCreation creation;
    if (auto recorded = grant.creations.find(request.request_id); recorded != grant.creations.end()) {
        // A repeat completes or confirms the recorded creation; the same id for another
        // folder is refused.
        if (recorded->second.parent != request.parent || recorded->second.name != request.name) {
            return http_fail(directory_http_error(DirectoryError::InUse));
        }
        creation = recorded->second;
    } else {
        // Only new ids are counted against the limit, so a full grant still lets recorded
        // creations be repeated.
        if (grant.creations.size() >= MAX_CREATIONS) {
            return http_fail(directory_http_error(DirectoryError::LimitExceeded));
        }
        auto suffix = make_suffix();
        if (!suffix) return http_fail(HttpError::internal(suffix.error()));
        auto prepared = prepare(grant, request, *suffix);
        if (!prepared) return http_fail(directory_http_error(prepared.error()));
        creation = std::move(*prepared);

        // The record goes into a copy, because `grant` is const here; the caller sees the new
        // creation only through `save`.
        DirectoryGrant updated = grant;
        updated.creations.insert_or_assign(request.request_id, creation);
        if (auto saved = save(updated); !saved) {
            // Without a saved record no later request could find this staging folder, so it is
            // removed at once.
            discard_staging(grant, creation);
            return http_fail(HttpError::internal(saved.error()));
        }
    }

    if (auto published = publish(grant, creation); !published) {
        // A name taken by another entry will not free itself: drop the staging folder. Any
        // other failure keeps it, so that a repeat of the request can publish it.
        if (published.error() == DirectoryError::InUse) discard_staging(grant, creation);
        return http_fail(directory_http_error(published.error()));
    }
    return creation.name;
}

}  // namespace kestrova::native_receiver::folders
