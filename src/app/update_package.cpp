/*
 * Packs a folder into a gzip-compressed tar and unpacks such a tar into an existing folder under
 * limits on entries and bytes. Packing gathers the paths, sorts them, then writes one header per
 * path, followed by the data of regular files. Unpacking takes one entry at a time: the limits are
 * checked first, then name and type, then the parent folders are opened step by step from the root
 * descriptor, and only then is something created. Links are collected on the way and resolved on
 * disk after the last entry, because a single entry cannot show where a chain of links ends.
 */
#include "app/update_package.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fault_injection.hpp"
#include "common/io_error.hpp"

namespace kestrova::app_updates {
namespace {

namespace fs = std::filesystem;

struct ReadArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
// Freeing also closes an archive that is still open, but the result is dropped here. The success
// path therefore calls archive_write_close itself, where a failure can still be reported.
struct WriteArchiveDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// libarchive returns null when no error text was recorded, and a std::string must not be built
// from null.
std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

// The components of an entry name, without "" and "."; none for an absolute name or "..".
Result<std::vector<std::string>> entry_components(std::string_view name) {
    // "./share//x" gives {"share", "x"}. "./" gives an empty list, which unpack_entry takes for
    // the package folder itself.
    if (name.starts_with('/')) return fail("absolute path");
    std::vector<std::string> parts;
    while (!name.empty()) {
        const auto slash = name.find('/');
        const std::string_view part = name.substr(0, slash);
        if (part == "..") return fail("\"..\" in the path");
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        name.remove_prefix(slash + 1);
    }
    return parts;
}

// Whether a link target, read from the folder `depth` levels below the package folder, stays
// inside it (lexically).
bool link_stays_inside(std::string_view target, std::size_t depth) {
    // With depth 1, as for "bin/x", the target "../lib/y" moves the level 1, 0, 1, 2 and is
    // accepted, while "../../y" reaches -1 and is refused.
    if (target.empty() || target.starts_with('/')) return false;
    long level = static_cast<long>(depth);
    while (!target.empty()) {
        const auto slash = target.find('/');
        const std::string_view part = target.substr(0, slash);
        if (part == "..") {
            // Tested at each step rather than at the end, since a target that climbs out and comes
            // down again, such as "../../pkg/y" at depth 1, would finish on a level above zero.
            if (--level < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++level;
        }
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    return true;
}

// Compares whole components, so "/tmp/pkg2" does not lie within "/tmp/pkg" although the text
// begins alike. The root itself counts as inside. Both paths must already be resolved, as ".." is
// not interpreted here.
bool lies_within(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Opens (creating when missing) each folder of `parts` below `root`, never through a link.
Result<sys::Fd> open_parent(int root, const std::vector<std::string>& parts) {
    // A descriptor of its own for the root, so the loop can replace `current` at each level while
    // `root` stays with the caller.
    auto current = sys::open_at(root, ".", O_RDONLY | O_DIRECTORY);
    if (!current) return fail(current.error().text());
    // The last component is left out, as the caller creates it: {"lib", "a", "x"} opens "lib" and
    // "a", and a single component returns the root.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto next = sys::open_at(current->get(), parts[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (!next && next.error().os_code == ENOENT) {
            // EEXIST is tolerated because the open that follows decides whether what is there now
            // is a real folder.
            if (auto made = sys::mkdir_at(current->get(), parts[i], 0755); !made && made.error().os_code != EEXIST) {
                return fail(made.error().text());
            }
            next = sys::open_at(current->get(), parts[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        }
        if (!next) {
            // With O_NOFOLLOW a link gives ELOOP, or ENOTDIR when O_DIRECTORY is set too; a
            // regular file in the place of a folder gives ENOTDIR.
            if (next.error().os_code == ELOOP || next.error().os_code == ENOTDIR) {
                return fail("it would be written through a link or a file");
            }
            return fail(next.error().text());
        }
        current = std::move(next);
    }
    return std::move(*current);
}

Status write_file_entry(archive* a, archive_entry* entry, int parent, const std::string& name) {
    // Keeps at most 0755 and always lets the owner read and write: 0777 becomes 0755, 0444 becomes
    // 0644, and set-id bits fall away.
    const mode_t mode = (archive_entry_perm(entry) & 0755) | S_IRUSR | S_IWUSR;
    // O_EXCL turns a second entry of the same name into an error instead of overwriting the first,
    // and also refuses a name already taken by a link.
    auto file = sys::open_at(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (!file) return fail(file.error().os_code == EEXIST ? "it is given twice" : file.error().text());
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return fail(archive_text(a));
        // An entry without a size counts as 0 bytes, as it does in the limit check of
        // unpack_update_package, so a block holding data for it is refused.
        const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        // The sign is tested before the casts, as a negative offset would turn into a huge
        // unsigned number. With a declared size of 10, a block of 4 bytes at offset 8 ends at 12
        // and is refused.
        if (offset < 0 || static_cast<std::uint64_t>(offset) + size > static_cast<std::uint64_t>(declared)) {
            return fail("its data runs past its size");
        }
        if (auto written = sys::pwrite_all(file->get(), block, size, static_cast<off_t>(offset)); !written) {
            return fail(written.error().text());
        }
    }
    // Sparse entries end in a hole; the file still has the entry's full size.
    if (archive_entry_size_is_set(entry) && ::ftruncate(file->get(), archive_entry_size(entry)) != 0) {
        return fail(os_error_text(errno));
    }
    // The mode given to open is reduced by the process's umask: under 077 a 0755 file would be
    // created as 0700. Setting it again makes the result independent of that.
    if (::fchmod(file->get(), mode) != 0) return fail(os_error_text(errno));
    // Closed by hand because some file systems report a failed write only at this point.
    if (auto closed = file->close(); !closed) return fail(closed.error().text());
    return {};
}

Status unpack_entry(archive* a, archive_entry* entry, int root, std::vector<fs::path>& links) {
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) return fail("an entry has no name");
    const std::string name(raw_name);
    const auto refuse = [&](std::string_view why) { return fail(fmt::format("{}: {}", name, why)); };

    auto parts = entry_components(name);
    if (!parts) return refuse(parts.error());
    // A hard link is an attribute of the entry and not a file type, so the type check below would
    // not single it out.
    if (archive_entry_hardlink(entry) != nullptr) return refuse("hard links are not allowed");
    const mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
        return refuse("devices, pipes and sockets are not allowed");
    }
    if (parts->empty()) {
        if (type == AE_IFDIR) return {};  // the package folder itself
        return refuse("it names the package folder");
    }

    auto parent = open_parent(root, *parts);
    if (!parent) return refuse(parent.error());
    const std::string& last = parts->back();

    if (type == AE_IFDIR) {
        // The folder may already exist because open_parent made it for an earlier entry: "bin/x"
        // before "bin" is fine. The stat does not follow links, so a link to a folder under this
        // name is still refused.
        if (auto made = sys::mkdir_at(parent->get(), last, 0755); !made) {
            struct stat existing {};
            if (made.error().os_code != EEXIST || ::fstatat(parent->get(), last.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(existing.st_mode)) {
                return refuse(made.error().os_code == EEXIST ? "it is given twice" : made.error().text());
            }
        }
        return {};
    }
    if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        // The depth is that of the folder holding the link: "lib/a/x" has three components and is
        // read from level 2.
        if (target == nullptr || !link_stays_inside(target, parts->size() - 1)) {
            return refuse("links must point inside the package");
        }
        if (::symlinkat(target, parent->get(), last.c_str()) != 0) {
            return refuse(errno == EEXIST ? "it is given twice" : os_error_text(errno));
        }
        // Rebuilt from the cleaned components, relative to the package folder, for the final check
        // in unpack_update_package.
        fs::path relative;
        for (const auto& part : *parts) relative /= part;
        links.push_back(std::move(relative));
        return {};
    }
    if (auto written = write_file_entry(a, entry, parent->get(), last); !written) return refuse(written.error());
    return {};
}

}  // namespace

Status write_update_package(const fs::path& folder, const fs::path& package) {
    const auto failed = [](std::string why) { return fail(fmt::format("unable to write the update package: {}", why)); };
    std::error_code ec;
    std::vector<fs::path> entries;
    // The increment taking an error code ends the loop instead of throwing, so `ec` has to be
    // tested after the loop to tell a failure from the end.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (ec) return failed(fmt::format("{}: {}", folder.string(), ec.message()));
    // Puts a folder before its contents and makes the entry order independent of the order in
    // which the file system lists them.
    std::sort(entries.begin(), entries.end());

    std::unique_ptr<archive, WriteArchiveDeleter> out(archive_write_new());
    if (!out || archive_write_add_filter_gzip(out.get()) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(out.get()) != ARCHIVE_OK ||
        archive_write_open_filename(out.get(), package.c_str()) != ARCHIVE_OK) {
        return failed(out ? archive_text(out.get()) : "libarchive is unavailable");
    }
    std::vector<char> buffer(1 << 16);
    for (const auto& path : entries) {
        struct stat info {};
        // lstat describes the link itself; stat would describe its target, and the link would be
        // packed as a copy of what it points to.
        if (::lstat(path.c_str(), &info) != 0) return failed(fmt::format("{}: {}", path.string(), os_error_text(errno)));
        std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), path.lexically_relative(folder).c_str());
        archive_entry_set_perm(entry.get(), info.st_mode & 0755);
        archive_entry_set_mtime(entry.get(), info.st_mtime, 0);
        std::string target;
        if (S_ISDIR(info.st_mode)) {
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
        } else if (S_ISLNK(info.st_mode)) {
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            target = fs::read_symlink(path, ec).string();
            if (ec) return failed(fmt::format("{}: {}", path.string(), ec.message()));
            archive_entry_set_symlink(entry.get(), target.c_str());
        } else if (S_ISREG(info.st_mode)) {
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            // A tar header precedes the data and carries its length, so the size must be known
            // before the header is written.
            archive_entry_set_size(entry.get(), info.st_size);
        } else {
            return failed(fmt::format("{}: only folders, files and links can be packed", path.string()));
        }
        if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK) return failed(archive_text(out.get()));
        if (!S_ISREG(info.st_mode)) continue;
        auto file = sys::open(path, O_RDONLY);
        if (!file) return failed(fmt::format("{}: {}", path.string(), file.error().text()));
        for (;;) {
            const ssize_t got = ::read(file->get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return failed(fmt::format("{}: {}", path.string(), os_error_text(errno)));
            if (got == 0) break;
            // A short count is a failure too: libarchive takes no more data for an entry than its
            // header announced, so a file that grew after lstat ends here.
            if (archive_write_data(out.get(), buffer.data(), static_cast<size_t>(got)) != got) {
                return failed(archive_text(out.get()));
            }
        }
    }
    // Closing writes the end of the archive and flushes the compressor, so a full disk may show up
    // only now.
    if (archive_write_close(out.get()) != ARCHIVE_OK) return failed(archive_text(out.get()));
    return {};
}

Status unpack_update_package(int package_fd, const fs::path& folder, const UnpackLimits& limits) {
    const auto failed = [](std::string why) { return fail(fmt::format("unable to unpack the update package: {}", why)); };
    // The reader starts at the current offset, which an earlier user of the descriptor may have
    // moved.
    if (::lseek(package_fd, 0, SEEK_SET) != 0) return failed(os_error_text(errno));
    // Entries are created relative to this descriptor, so they land in the folder opened here even
    // if its path is renamed meanwhile.
    auto root = sys::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!root) return failed(fmt::format("{}: {}", folder.string(), root.error().text()));

    std::unique_ptr<archive, ReadArchiveDeleter> in(archive_read_new());
    if (!in || archive_read_support_filter_gzip(in.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(in.get()) != ARCHIVE_OK ||
        archive_read_open_fd(in.get(), package_fd, 1 << 16) != ARCHIVE_OK) {
        return failed(in ? archive_text(in.get()) : "libarchive is unavailable");
    }
    std::vector<fs::path> links;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    for (;;) {
        // The reader owns this entry and reuses it for the next header, so it is not freed here,
        // unlike the entries made when packing.
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // A libarchive warning is not ARCHIVE_OK either, so an entry read only in part ends the
        // unpacking.
        if (rc != ARCHIVE_OK) return failed(archive_text(in.get()));
        if (++entries > limits.max_entries) return failed(fmt::format("the package exceeds {} entries", limits.max_entries));
        // The declared size is what the file will take, holes and all; the data written is
        // bounded by it (write_file_entry).
        const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        // `bytes` never exceeds the limit, so the subtraction cannot wrap, whereas adding the size
        // first could overflow. With a limit of 100 and 70 used, a size of 30 passes and 31 is
        // refused.
        if (size < 0 || static_cast<std::uint64_t>(size) > limits.max_bytes - bytes) {
            return failed(fmt::format("the package unpacks to more than {} bytes", limits.max_bytes));
        }
        bytes += static_cast<std::uint64_t>(size);
        if (auto unpacked = unpack_entry(in.get(), entry, root->get(), links); !unpacked) {
            return failed(std::move(unpacked.error()));
        }
    }

    // A link may stay inside on its own and still lead outside through another link ("a" -> ".",
    // "b" -> "a/.."); resolving each on disk catches every such chain.
    std::error_code ec;
    // The resolved links are compared with this path, so it must be resolved as well; if a parent
    // of `folder` is a link, the components would otherwise differ.
    const fs::path base = fs::canonical(folder, ec);
    if (ec) return failed(fmt::format("{}: {}", folder.string(), ec.message()));
    // Done only after the last entry, since a later entry can change where an earlier link leads.
    for (const auto& link : links) {
        const fs::path resolved = fs::weakly_canonical(base / link, ec);
        if (ec || !lies_within(resolved, base)) {
            return failed(fmt::format("{}: links must point inside the package", link.string()));
        }
    }
    return {};
}

}  // namespace kestrova::app_updates
