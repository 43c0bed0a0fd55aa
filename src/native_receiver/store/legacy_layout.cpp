#include "native_receiver/store/legacy_layout.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/durable_file.hpp"
#include "common/fault_injection.hpp"
#include "common/receiver_time.hpp"
#include "common/utf8.hpp"
#include "native_receiver/store/receiver_paths.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace kestrova::native_receiver {
namespace {

enum class EntryKind { folder, file, other };

// What the path is after following links; `other` when it cannot be told.
EntryKind kind_of(const std::filesystem::path& path) {
    struct stat st;
    if (sys::has_nul(path) || ::stat(path.c_str(), &st) != 0) return EntryKind::other;
    if (S_ISDIR(st.st_mode)) return EntryKind::folder;
    if (S_ISREG(st.st_mode)) return EntryKind::file;
    return EntryKind::other;
}

// Anything at all under the name, a dangling link included: a rename that never replaces
// could not go there either.
bool taken(const std::filesystem::path& path) {
    struct stat st;
    return !sys::has_nul(path) && ::lstat(path.c_str(), &st) == 0;
}

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, bool& clashed) {
    auto renamed = sys::rename_at(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    clashed = !renamed && renamed.error().os_code == EEXIST;
    return renamed.has_value();
}

// Copies the file to a destination that must not exist yet, durably; on any failure the
// partial copy is removed and the source is left alone.
bool copy_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto source = sys::open(from, O_RDONLY);
    if (!source) return false;
    struct stat st;
    if (::fstat(source->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto target = sys::open(to, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777);
    if (!target) return false;
    const auto abandon = [&] {
        target->reset();
        (void)sys::unlink(to);
        return false;
    };
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(source->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon();
        }
        if (n == 0) break;
        if (!sys::write_all(target->get(), buffer, static_cast<std::size_t>(n))) return abandon();
    }
    if (!sys::fsync(target->get())) return abandon();
    if (!target->close()) {
        (void)sys::unlink(to);
        return false;
    }
    if (!sync_parent_directory(to)) {
        (void)sys::unlink(to);
        return false;
    }
    return true;
}

// A regular file: renamed, or copied and then deleted. A taken destination keeps it here.
void move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    bool clashed = false;
    if (rename_no_replace(from, to, clashed) || clashed) return;
    if (copy_exclusive(from, to)) (void)sys::unlink(from);
}

// The entry names of a folder, read before anything in it moves; none when it cannot be listed.
std::vector<std::string> list_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (sys::has_nul(folder)) return names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace

std::filesystem::path migration_destination(const std::filesystem::path& target, const std::filesystem::path& name) {
    auto destination = target / name;
    if (!taken(destination)) return destination;

    const std::string file_name = name.filename().native();
    const auto dot = file_name.rfind('.');
    std::string stem = file_name;
    std::optional<std::string> extension;
    // A leading dot alone (".hidden") starts a name, not an extension.
    if (dot != std::string::npos && dot != 0) {
        stem = file_name.substr(0, dot);
        extension = file_name.substr(dot + 1);
    }
    if (stem.empty() || !is_valid_utf8(stem)) stem = "item";
    const bool with_extension = extension && !extension->empty() && is_valid_utf8(*extension);

    for (int n = 1; n <= 999; ++n) {
        auto candidate = target / (with_extension ? fmt::format("{}-migrated-{}.{}", stem, n, *extension)
                                                  : fmt::format("{}-migrated-{}", stem, n));
        if (!taken(candidate)) return candidate;
    }
    // Not tested: the move itself never replaces, so a taken name keeps the entry in place.
    return target / fmt::format("{}-migrated-{}", stem, now_secs());
}

void migrate_directory_children(const std::filesystem::path& source, const std::filesystem::path& target) {
    for (const auto& name : list_names(source)) {
        const auto entry = source / name;
        const auto kind = kind_of(entry);
        if (kind == EntryKind::other) continue;
        const auto destination = migration_destination(target, name);
        bool clashed = false;
        if (kind == EntryKind::file) {
            move_file(entry, destination);
            continue;
        }
        if (rename_no_replace(entry, destination, clashed) || clashed) continue;
        if (!sys::mkdir(destination, 0777)) continue;
        migrate_directory_children(entry, destination);
        (void)sys::unlink_at(AT_FDCWD, entry, AT_REMOVEDIR);
    }
}

void migrate_legacy_directory(const std::filesystem::path& backup_root, std::string_view legacy_name,
                              const std::filesystem::path& target) {
    const auto legacy = backup_root / legacy_name;
    if (kind_of(legacy) != EntryKind::folder) return;
    const auto destination = backup_root / target;
    if (!sys::create_directories(destination, 0777)) return;
    migrate_directory_children(legacy, destination);
    // Fails while entries that could not move remain; the next load tries again.
    (void)sys::unlink_at(AT_FDCWD, legacy, AT_REMOVEDIR);
}

void migrate_legacy_device_report(const std::filesystem::path& backup_root) {
    const auto legacy = backup_root / device_report_file_name;
    if (kind_of(legacy) != EntryKind::file) return;
    const auto current = receiver_metadata_folder(backup_root) / device_report_file_name;
    if (kind_of(current) == EntryKind::file) {
        (void)sys::unlink(legacy);
        return;
    }
    if (!sys::create_directories(receiver_metadata_folder(backup_root), 0777)) return;
    move_file(legacy, current);
}

void migrate_legacy_metadata(const std::filesystem::path& backup_root) {
    migrate_legacy_device_report(backup_root);
    migrate_legacy_directory(backup_root, legacy_logs_folder_name, std::filesystem::path(metadata_folder_name) / "logs");
    migrate_legacy_directory(backup_root, legacy_staging_folder_name, std::filesystem::path(metadata_folder_name) / "tmp");
}

}  // namespace kestrova::native_receiver
