/*
 * Walks a backup folder and turns media files the store does not know into verified resources. A
 * pass first copies the recorded volume identity, checks that the folder is available and loads
 * the paths already stored; then it takes folders off a stack, filters their entries, hashes the
 * new files and collects them in a batch. Full batches go to the merge during the walk, the
 * remainder at its end. Stop and cancel are polled between folders, entries and reads, while the
 * counters are published into the core.
 */
#include "native_receiver/library/media_discovery.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/backup_volume.hpp"
#include "common/digest.hpp"
#include "common/io_error.hpp"
#include "common/media_types.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "native_receiver/library/media_import_loop.hpp"
#include "native_receiver/library/media_merge.hpp"
#include "native_receiver/store/receiver_database.hpp"
#include "native_receiver/uploads/manifest_fields.hpp"

namespace kestrova::native_receiver::library {

namespace fs = std::filesystem;

namespace {

// Mixed into the identity digests; changing either would give every imported file new ids.
constexpr std::string_view RESOURCE_ID_LABEL = "kestrova.legacy-import.resource.1";
constexpr std::string_view ASSET_ID_LABEL = "kestrova.legacy-import.asset.1";
// Catches an edit that alters a label's length at compile time; one that keeps the length still
// passes, and still changes the ids.
static_assert(RESOURCE_ID_LABEL.size() == 33 && ASSET_ID_LABEL.size() == 30);

using TextSet = std::unordered_set<std::string>;

// Gives both separators one form, so that "2024\05\a.jpg" and "2024/05/a.jpg" become the same
// lookup key.
std::string slashed(std::string text) {
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return text;
}

// Text for records, keys and messages. Bytes that are not UTF-8 do not survive it, so the file
// system calls below take the path itself.
std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

// Hashes the label, the path and the size in that order and keeps the first 32 characters of the
// digest text. The label keeps resource and asset ids apart although their other inputs are equal.
std::string identity_digest(std::string_view label, std::string_view relative_path, std::uint64_t size) {
    Sha256 digest;
    digest.update(label);
    digest.update(relative_path);
    std::uint8_t little_endian[8];
    // Shifting fixes the byte order whatever the machine uses: size 300 becomes 2C 01 followed by
    // six zero bytes.
    for (int i = 0; i < 8; ++i) little_endian[i] = static_cast<std::uint8_t>(size >> (8 * i));
    digest.update(std::span<const std::uint8_t>(little_endian, 8));
    return finish_file_digest(digest).substr(0, 32);
}

// Kept to the nanosecond, so a rewrite within the same second can still be told apart.
struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const FileTime&) const = default;
};

// The state of a file before hashing, compared with its state afterwards.
struct FileSeen {
    std::uint64_t size = 0;
    std::optional<FileTime> modified;
};

FileSeen seen_of(const struct stat& info) {
    return FileSeen{static_cast<std::uint64_t>(info.st_size),
                    FileTime{static_cast<std::int64_t>(info.st_mtim.tv_sec),
                             static_cast<std::int64_t>(info.st_mtim.tv_nsec)}};
}

// Still the same regular file, by size and modification time, after it was hashed.
bool file_unchanged(const FileSeen& before, const struct stat& after) {
    if (!S_ISREG(after.st_mode)) return false;
    const FileSeen now = seen_of(after);
    return now.size == before.size && now.modified == before.modified;
}

// Turns the volume check into a failure text. It is asked again during the pass, because the
// folder can become unavailable after the start.
Status availability(const fs::path& backup_root, const std::optional<backup_volume::VolumeUuid>& recorded) {
    if (backup_volume::is_backup_folder_available(backup_root, recorded)) return {};
    return fail(std::string(backup_volume::BACKUP_FOLDER_UNAVAILABLE_MESSAGE));
}

// Two indexes of the stored files, by full path and by path under the root. A hit in either is
// enough to pass a file over.
struct KnownPaths {
    TextSet final_paths;
    TextSet relative_paths;
};

// Reads the stored resources once, so the walk can test a file without a query. It is a snapshot:
// what uploads store later is caught by the merge's own checks.
Result<KnownPaths> known_paths(const fs::path& database_path) {
    auto connection = open_receiver_database(database_path);
    if (!connection) return fail(std::move(connection.error()));
    auto query = connection->prepare("SELECT payload FROM resource_state WHERE stored = 1");
    if (!query) return fail(fmt::format("unable to prepare media discovery index: {}", query.error()));
    KnownPaths known;
    // `first` only picks the error text, telling a query that fails at its first step from one
    // that breaks off later.
    for (bool first = true;; first = false) {
        auto row = query->step();
        if (!row) {
            if (first) return fail(fmt::format("unable to read media discovery index: {}", row.error()));
            return fail(fmt::format("unable to read media discovery row: {}", row.error()));
        }
        if (!*row) break;
        auto resource = read_native_resource(query->column_text(0));
        // A damaged row ends the pass; skipping it would make its file look new.
        if (!resource) return fail(fmt::format("media discovery resource row is damaged: {}", resource.error()));
        // These keys must be built by the same functions as those in consider(), or known files
        // would be hashed again.
        if (resource->final_path) known.final_paths.insert(normalized_path_key(std::string_view(*resource->final_path)));
        if (resource->storage_relative_path) known.relative_paths.insert(slashed(*resource->storage_relative_path));
    }
    return known;
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The state of one walk, used for a single run(). It keeps references to the core, the stop flag,
// the signal and the hooks, so these must outlive it.
class Pass {
public:
    Pass(const SharedCore& core, fs::path backup_root, const std::atomic<bool>& stop,
         NativeMediaImportSignal& signal, const MediaDiscoveryHooks& hooks,
         std::optional<backup_volume::VolumeUuid> recorded, KnownPaths known)
        : core_(core), root_(std::move(backup_root)), stop_(stop), signal_(signal), hooks_(hooks),
          recorded_(std::move(recorded)), known_(std::move(known)), buffer_(MEDIA_DISCOVERY_READ_SIZE) {}

    // Uses a stack of folders instead of recursion, so depth costs no call frames. An interruption
    // is a success with whatever was merged so far; an unavailable or unreadable folder is a
    // failure, and the batch not yet merged is then dropped.
    Status run() {
        started_at_ = iso8601_now();
        std::vector<fs::path> folders{root_};
        bool leave = false;
        while (!folders.empty() && !leave) {
            const fs::path folder = std::move(folders.back());
            folders.pop_back();
            if (interrupted()) break;
            if (auto available = availability(root_, recorded_); !available) return available;
            auto listed = list(folder, folders, leave);
            if (!listed) return listed;
        }
        // A cancel still saves the files already hashed, while a stop drops them. With 40 new
        // files, 32 were merged during the walk and 8 are left for this call.
        if (!batch_.empty() && !stop_.load()) {
            if (auto merged = merge(); !merged) return merged;
        }
        // Brings the core up to the final counters, as files scanned or hashed since the last
        // publish are not in it yet.
        publish();
        return {};
    }

private:
    bool interrupted() const { return stop_.load() || signal_.cancel.load(); }

    void publish() const { publish_media_import_progress(core_, scanned_, hashed_, imported_, imported_bytes_); }

    // Hands over the batch, which the merge leaves empty. The folder is checked again first, since
    // hashing the batch may have taken long.
    Status merge() {
        if (auto available = availability(root_, recorded_); !available) return available;
        auto merged = merge_discovered_media_batch(core_, batch_);
        if (!merged) return fail(std::move(merged.error()));
        // Counts what the merge accepted, which can be less than the batch held.
        imported_ += merged->resources;
        imported_bytes_ = imported_bytes_ > std::numeric_limits<std::uint64_t>::max() - merged->bytes
                              ? std::numeric_limits<std::uint64_t>::max()
                              : imported_bytes_ + merged->bytes;
        publish();
        return {};
    }

    // Feeds one folder's entries to consider(), which pushes subfolders onto `folders`. `leave`
    // tells run() that hashing was interrupted, which the successful status alone would not show.
    Status list(const fs::path& folder, std::vector<fs::path>& folders, bool& leave) {
        std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
        if (!dir) {
            return fail(fmt::format("unable to read backup folder {}: {}", path_text(folder), os_error_text(errno)));
        }
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (entry == nullptr) break;  // the end, or an entry the system could not give
            // A view into memory that the next readdir may overwrite, hence the string copy when
            // the path is built.
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (interrupted()) return {};
            auto taken = consider(folder / std::string(name), folders, leave);
            if (!taken) return taken;
            if (leave) return {};
        }
        return {};
    }

    // Sorts out one entry: a folder is queued, a new media file is hashed and batched, and the
    // rest is skipped with success. Cheap tests come first, so a file's content is read only after
    // its name, type and paths have passed.
    Status consider(const fs::path& path, std::vector<fs::path>& folders, bool& leave) {
        const fs::path relative = path.lexically_relative(root_);
        if (relative.empty()) return {};
        // Looks at all components, not just the last, so "2024/.cache/a.jpg" is skipped as well as
        // ".a.jpg".
        for (const auto& component : relative) {
            const std::string text = path_text(component);
            if (text == "..") return {};  // outside the root
            if (text.starts_with('.')) return {};
        }
        struct stat info{};
        // lstat does not follow links, so a symbolic link is neither folder nor regular file here
        // and is passed over; the walk cannot loop through one. An entry that has vanished is
        // skipped too.
        if (::lstat(path.c_str(), &info) != 0) return {};
        if (S_ISDIR(info.st_mode)) {
            folders.push_back(path);
            return {};
        }
        if (!S_ISREG(info.st_mode)) return {};

        // Counts regular files before the media filter, so the figure includes files that are
        // never imported.
        scanned_ += 1;
        if (scanned_ % MEDIA_DISCOVERY_BATCH_SIZE == 0) publish();

        const std::string filename = path.filename().native();
        // The name goes into the resource unchanged and later into JSON text, which has to be
        // UTF-8.
        if (!is_valid_utf8(filename)) return {};
        const std::string_view media_type = discovered_media_type(filename);
        if (!media_type.starts_with("image/") && !media_type.starts_with("video/")) return {};

        const std::string relative_text = path_text(relative);
        const std::string final_key = normalized_path_key(path);
        const std::string relative_key = slashed(relative_text);
        if (known_.final_paths.contains(final_key) || known_.relative_paths.contains(relative_key)) return {};

        // Read again just before hashing, to have the size and time the later comparison starts
        // from. Empty files are not imported.
        struct stat before{};
        if (::lstat(path.c_str(), &before) != 0 || before.st_size <= 0) return {};
        const FileSeen seen = seen_of(before);

        const std::string resource_id = legacy_import_resource_id(relative_text, seen.size);
        auto digest = hash(path, leave);
        // An unreadable file is skipped without ending the pass; as it is not recorded, a later
        // pass tries it again.
        if (leave || !digest) return {};

        struct stat after{};
        // A file that changed while it was read would get a digest matching neither state, so it
        // is left for a later pass.
        if (::stat(path.c_str(), &after) != 0 || !file_unchanged(seen, after)) return {};

        batch_.push_back(describe(path, relative_text, resource_id, std::string(media_type), seen.size,
                                  std::move(*digest), before));
        // Recorded at once, before the merge, so the same path is not hashed twice within this
        // pass.
        known_.final_paths.insert(final_key);
        known_.relative_paths.insert(relative_key);
        hashed_ += 1;
        if (batch_.size() >= MEDIA_DISCOVERY_BATCH_SIZE) return merge();
        return {};
    }

    // The content's digest; none when the file cannot be read. `leave` is set when a stop or
    // cancel came in between two reads.
    std::optional<std::string> hash(const fs::path& path, bool& leave) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        Sha256 digest;
        std::optional<std::string> result;
        for (;;) {
            // Runs before the interruption test, so a stop or cancel set by the hook takes effect
            // before the next read. It is also called before the read that finds the end of the
            // file.
            if (hooks_.before_file_read) hooks_.before_file_read(path);
            // Tested per read, so at most one buffer of a large file is read after a stop or
            // cancel.
            if (interrupted()) {
                leave = true;
                break;
            }
            const ssize_t got = ::read(fd, buffer_.data(), buffer_.size());
            if (got < 0) {
                // A read broken off by a signal is repeated; any other error leaves `result` empty
                // and the file is skipped.
                if (errno == EINTR) continue;
                break;
            }
            if (got == 0) {
                // Set only at the end of the file, so a partial digest is never returned.
                result = finish_file_digest(digest);
                break;
            }
            // Only the bytes just read: a short read leaves older data behind them in the buffer.
            digest.update(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(got)));
        }
        ::close(fd);
        return result;
    }

    // Describes the file as a finished transfer: its content has been read in full, so received
    // bytes equal the size and the status is verified.
    NativeResource describe(const fs::path& path, const std::string& relative_text, std::string resource_id,
                            std::string media_type, std::uint64_t size, std::string sha256,
                            const struct stat& info) const {
        NativeResource resource;
        resource.resource_id = std::move(resource_id);
        resource.upload_id = std::string(LEGACY_IMPORT_UPLOAD_ID);
        resource.asset_id = legacy_import_asset_id(relative_text, size);
        // Must come before `media_type` is moved into the resource below.
        resource.resource_type = std::string(uploads::resource_type_for_media_type(media_type));
        resource.filename = path.filename().native();
        resource.media_type = std::move(media_type);
        resource.size = size;
        resource.sha256 = std::move(sha256);
        // The modification time stands in for the capture time, while year and month come from the
        // folder names; the two can differ.
        resource.captured_at = system_time_to_iso8601(info.st_mtim);
        if (const auto parts = year_month_from_relative_path(relative_text)) {
            resource.captured_year = parts->year;
            resource.captured_month = parts->month;
        }
        resource.received_bytes = size;
        resource.status = std::string(resource_status::verified);
        resource.final_path = path_text(path);
        resource.storage_relative_path = relative_text;
        resource.storage_date_source = std::string(LEGACY_IMPORT_STORAGE_DATE_SOURCE);
        // Saved and sampled bytes start at the full size, so nothing appears to be outstanding.
        resource.last_saved_received_bytes = size;
        resource.last_saved_at_unix = now_secs();
        resource.speed_sample_received_bytes = size;
        resource.speed_sample_at_unix_ms = now_millis();
        resource.bytes_per_second = 0.0;
        // Falls back to the start of the pass when the file's time gives no text.
        resource.updated_at = resource.captured_at.value_or(started_at_);
        return resource;
    }

    const SharedCore& core_;
    fs::path root_;
    const std::atomic<bool>& stop_;
    NativeMediaImportSignal& signal_;
    const MediaDiscoveryHooks& hooks_;
    std::optional<backup_volume::VolumeUuid> recorded_;
    KnownPaths known_;
    std::vector<std::uint8_t> buffer_;
    // Described but not yet merged; a merge follows as soon as it holds 32.
    std::vector<NativeResource> batch_;
    std::string started_at_;
    // Totals of this pass. Imported never exceeds hashed, and hashed never exceeds scanned.
    std::uint64_t scanned_ = 0;
    std::uint64_t hashed_ = 0;
    std::uint64_t imported_ = 0;
    std::uint64_t imported_bytes_ = 0;
};

}  // namespace

// Goes by the text after the last dot, in lower case: "IMG_1.JPG" is looked up as "jpg",
// "a.tar.gz" as "gz". The content is not examined.
std::string_view discovered_media_type(std::string_view filename) {
    const auto dot = filename.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    return media_types::import_by_extension(ascii_lowercase(filename.substr(dot + 1)))
        .value_or("application/octet-stream");
}

// The content plays no part, so the id is known before hashing; moving or resizing the file gives
// another id.
std::string legacy_import_resource_id(std::string_view relative_path, std::uint64_t size) {
    return "legacy-" + identity_digest(RESOURCE_ID_LABEL, relative_path, size);
}

std::string legacy_import_asset_id(std::string_view relative_path, std::uint64_t size) {
    return "legacy-import/" + identity_digest(ASSET_ID_LABEL, relative_path, size);
}

// Splits at slashes and needs at least three pieces. "2024/05/a.jpg" passes "2024" and "05" to the
// parser; "2024/a.jpg" has two pieces and gives none.
std::optional<StorageDateParts> year_month_from_relative_path(std::string_view relative_path) {
    const std::string text = slashed(std::string(relative_path));
    std::vector<std::string_view> pieces;
    std::string_view rest = text;
    for (;;) {
        const auto slash = rest.find('/');
        // Without a further slash the count is npos, so substr takes the whole remainder as the
        // last piece.
        pieces.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (pieces.size() < 3) return std::nullopt;
    return parse_year_month(pieces[0], pieces[1]);
}

Status discover_existing_backup_media(const SharedCore& core, const fs::path& backup_root,
                                      const fs::path& database_path, const std::atomic<bool>& stop,
                                      NativeMediaImportSignal& signal, const MediaDiscoveryHooks& hooks) {
    std::optional<backup_volume::VolumeUuid> recorded;
    {
        auto held = core->lock();
        if (!held) return fail("receiver lock failed during media discovery");
        // Copied in a scope of its own, so the mutex is free before the walk, whose publishing and
        // merging lock it again.
        recorded = (*held)->backup_volume_uuid;
    }
    // Checked before the database is opened, so an unavailable folder ends the pass early.
    if (auto available = availability(backup_root, recorded); !available) return available;
    auto known = known_paths(database_path);
    if (!known) return fail(std::move(known.error()));
    Pass pass(core, backup_root, stop, signal, hooks, std::move(recorded), std::move(*known));
    return pass.run();
}

}  // namespace kestrova::native_receiver::library
