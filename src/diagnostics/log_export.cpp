/*
 * Collects a backup space's log files, decides where an export may go, and writes the given lines
 * there under a descriptive header. The source list feeds both the header and the destination
 * check, which keeps an export from landing on a log it was read from or inside folders the
 * application looks after. A chosen location passes through log_export_destination, which may add
 * the extension, and needs validate_log_export_destination on the result before write_log_export,
 * which itself tests only the destination file. Lines are written as received, so redaction has to
 * be done before they get here.
 */
#include "diagnostics/log_export.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/atomic_text_write.hpp"
#include "common/fault_injection.hpp"
#include "common/prune_support.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "diagnostics/log_line_redaction.hpp"
#include "diagnostics/recent_log_lines.hpp"
#include "native_receiver/core/receiver_log.hpp"
#include "native_receiver/store/receiver_paths.hpp"

namespace kestrova::diagnostics {
namespace {

namespace fs = std::filesystem;
using prune_support::stat_path;

// Lines go out in writes of about this size.
constexpr std::size_t EXPORT_WRITE_CHUNK = 256 * 1024;

bool regular_file_now(const fs::path& path) {
    const auto st = stat_path(path, true);
    return st && S_ISREG(st->st_mode);
}

// None when the path does not exist, as canonical needs each component to be there; callers skip
// such entries.
std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

// Whether a component of the path is a backup folder's metadata folder.
bool lies_in_metadata_folder(const fs::path& path) {
    // Whole components are compared, so a folder whose name merely contains the metadata folder's
    // name does not match.
    return std::ranges::any_of(path, [](const fs::path& part) {
        return part.native() == native_receiver::metadata_folder_name;
    });
}

// The permission bits of an existing regular destination (opened without following a link),
// none when there is no destination yet.
Result<std::optional<mode_t>> existing_destination_mode(const fs::path& destination) {
    // O_NOFOLLOW turns a link in the last component into ELOOP, and O_NONBLOCK keeps the open from
    // hanging on a FIFO that has no writer.
    auto fd = sys::open(destination, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        if (fd.error().os_code == ENOENT) return std::optional<mode_t>();
        if (fd.error().os_code == ELOOP) return fail("selected log export file cannot be a symbolic link");
        return fail(fmt::format("unable to create logs export: {}", fd.error().text()));
    }
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) {
        return fail(fmt::format("unable to create logs export: {}", os_error_text(errno)));
    }
    if (!S_ISREG(st.st_mode)) return fail("selected log export path is not a file");
    // The mask drops the file type and keeps the permission, set-id and sticky bits, ready for
    // fchmod.
    return std::optional<mode_t>(st.st_mode & 07777);
}

Status write_lines(int fd, std::string_view header, const std::vector<std::string>& lines) {
    if (auto written = sys::write_all(fd, header); !written) {
        return fail(fmt::format("unable to write logs export header: {}", written.error().text()));
    }
    std::string chunk;
    // The chunk is below the threshold before each append, so a line of up to 4095 bytes and its
    // newline fit without the buffer growing.
    chunk.reserve(EXPORT_WRITE_CHUNK + 4096);
    auto flush = [&]() -> Status {
        if (chunk.empty()) return {};
        auto written = sys::write_all(fd, chunk);
        chunk.clear();
        if (!written) return fail(fmt::format("unable to write logs export line: {}", written.error().text()));
        return {};
    };
    for (const std::string& line : lines) {
        chunk.append(line).push_back('\n');
        if (chunk.size() >= EXPORT_WRITE_CHUNK) {
            if (auto flushed = flush(); !flushed) return flushed;
        }
    }
    // Sends the last partial chunk. Without lines it is empty and the file holds the header alone.
    return flush();
}

}  // namespace

// Makes a timestamp fit for a file name: "T10:20:30.5Z" becomes "_10-20-30-5_", then "10-20-30-5"
// once the outer underscores go. Text with nothing but underscores left gives an empty stamp.
std::string log_export_stamp(std::string_view generated_at) {
    std::string stamp;
    stamp.reserve(generated_at.size());
    for (const char c : generated_at) {
        if (c == ':' || c == '.') stamp.push_back('-');
        else if (c == 'T' || c == 'Z') stamp.push_back('_');
        else stamp.push_back(c);
    }
    const std::size_t first = stamp.find_first_not_of('_');
    if (first == std::string::npos) return {};
    const std::size_t last = stamp.find_last_not_of('_');
    return stamp.substr(first, last - first + 1);
}

std::string proposed_log_export_file_name(std::string_view generated_at) {
    return fmt::format("Kestrova-complete-logs-{}.{}", log_export_stamp(generated_at), LOG_EXPORT_EXTENSION);
}

std::vector<fs::path> backup_space_log_export_paths(std::string_view backup_folder) {
    const fs::path folder = fs::path(std::string(backup_folder)) / native_receiver::metadata_folder_name / "logs";
    std::vector<fs::path> paths;
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    // A folder that cannot be opened, or an error part way through, ends the loop quietly and
    // keeps the paths found so far.
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path path = entries->path();
        if (path.extension().native() != ".log" || !regular_file_now(path)) continue;
        paths.push_back(path);
    }
    // Directory order is unspecified, so sorting gives the export a steady order; it also puts
    // equal paths side by side, which unique relies on.
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    // The fallback path is returned whether or not the file exists, so the list is never empty.
    // Use existing_log_source_count to learn whether there is anything to read.
    if (paths.empty()) paths.push_back(backup_space_receiver_log_path(backup_folder));
    return paths;
}

std::uint64_t existing_log_source_count(const std::vector<fs::path>& sources) {
    return static_cast<std::uint64_t>(std::ranges::count_if(sources, regular_file_now));
}

fs::path with_log_export_extension(fs::path chosen) {
    if (!chosen.has_extension()) chosen.replace_extension(LOG_EXPORT_EXTENSION);
    return chosen;
}

Result<fs::path> log_export_destination(fs::path chosen) {
    // A name that already has an extension goes back untested; its checks are left to
    // validate_log_export_destination.
    if (chosen.has_extension()) return chosen;
    // A directory is let through, since the added extension makes a different name beside it; a
    // device, socket or FIFO is refused.
    if (const auto st = stat_path(chosen, true); st && !S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
        return fail("selected log export path is not a file");
    }
    fs::path destination = with_log_export_extension(std::move(chosen));
    // Links are not followed, so even a dangling link under the extended name counts as taken.
    if (stat_path(destination, false)) return fail(std::string(LOG_EXPORT_NAME_TAKEN));
    return destination;
}

Status validate_log_export_destination(const fs::path& path, const std::vector<fs::path>& sources,
                                       const std::vector<fs::path>& owned_folders) {
    if (!path.is_absolute()) return fail("selected log export path must be absolute");
    const fs::path name = path.filename();
    // A path ending in a slash has an empty file name and stops here.
    if (name.empty()) return fail("selected log export path has no file name");
    if (const auto st = stat_path(path, false)) {
        if (S_ISLNK(st->st_mode)) return fail("selected log export file cannot be a symbolic link");
        if (!S_ISREG(st->st_mode)) return fail("selected log export path is not a file");
    }
    const fs::path parent = path.parent_path();
    if (parent.empty()) return fail("selected log export path has no parent folder");
    std::error_code ec;
    // Only the parent is resolved, because the file itself may not exist yet. The last component
    // was found above not to be a link, so folder and name together give a path that can be
    // compared with resolved ones.
    const fs::path folder = fs::canonical(parent, ec);
    if (ec) return fail(fmt::format("unable to access selected log export folder: {}", os_error_text(ec.value())));
    if (!fs::is_directory(folder, ec)) return fail("selected log export folder is not a directory");

    const fs::path target = folder / name;
    for (const fs::path& source : sources) {
        const auto source_path = resolved(source);
        // Both sides are free of links, so a log reached through a linked folder is still
        // recognised. A source that does not exist cannot match.
        if (source_path && *source_path == target) return fail(std::string(LOG_EXPORT_IS_ACTIVE_LOG));
    }
    // A file in a backup folder's metadata could be taken for the receiver's own, or be pruned
    // or cleared with the logs.
    if (lies_in_metadata_folder(target)) return fail(std::string(LOG_EXPORT_IN_METADATA));
    for (const fs::path& owned : owned_folders) {
        const auto folder_path = resolved(owned);
        if (!folder_path) continue;
        // A prefix test by component. An owned /a/b is used up by the target /a/b/c.txt, which is
        // refused; against /a/bc/c.txt it stops at "b" and the target passes.
        const auto [end, _] = std::ranges::mismatch(*folder_path, target);
        if (end == folder_path->end()) return fail(std::string(LOG_EXPORT_IN_OWNED_FOLDER));
    }
    return {};
}

std::string log_export_header(std::string_view space_id, const std::vector<fs::path>& sources,
                              std::string_view generated_at, std::uint64_t source_file_count,
                              std::uint64_t line_count) {
    std::string names;
    for (const fs::path& source : sources) {
        if (!names.empty()) names += ", ";
        const std::string name = source.filename().native();
        // An empty or non-UTF-8 name is replaced by the usual receiver log name, so it cannot put
        // invalid bytes into the header.
        names += name.empty() || !is_valid_utf8(name) ? std::string(native_receiver::receiver_log_file_name) : name;
    }
    // The sources appear by file name without their folders, and the space's id is redacted. The
    // closing blank line separates the header from the log lines.
    return fmt::format(
        "Kestrova Desktop complete retained logs\n"
        "backup_space=[selected backup space]\n"
        "backup_space_id={}\n"
        "source={}\n"
        "generated_at={}\n"
        "retention_hours={}\n"
        "redacted=true\n"
        "source_file_count={}\n"
        "line_count={}\n"
        "\n",
        redact_identifier(space_id), names, generated_at, LOG_EXPORT_RETENTION_HOURS, source_file_count, line_count);
}

// Writes, syncs and closes a temporary file before renaming it over the destination. A failure on
// the way removes the temporary file and leaves an existing export as it was; renaming before the
// sync could leave a partial file under the final name after a crash.
Status write_log_export(const fs::path& destination, std::string_view header, const std::vector<std::string>& lines) {
    auto mode = existing_destination_mode(destination);
    if (!mode) return fail(std::move(mode.error()));

    const fs::path temporary = atomic_text_temporary_path(destination);
    auto fd = sys::open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (!fd) return fail(fmt::format("unable to create logs export: {}", fd.error().text()));
    auto abandon = [&](std::string error) {
        fd->reset();
        (void)sys::unlink(temporary);
        return fail(std::move(error));
    };
    // An existing destination's mode is put on the new file, as the rename would otherwise replace
    // it with 0666 less the umask. fchmod is not subject to the umask.
    if (*mode && ::fchmod(fd->get(), **mode) != 0) {
        return abandon(fmt::format("unable to create logs export: {}", os_error_text(errno)));
    }
    if (auto written = write_lines(fd->get(), header, lines); !written) return abandon(std::move(written.error()));
    if (auto synced = sys::fsync(fd->get()); !synced) {
        return abandon(fmt::format("unable to write logs export line: {}", synced.error().text()));
    }
    // Closing can still report a failed write, so it is checked before the rename.
    if (auto closed = fd->close(); !closed) {
        (void)sys::unlink(temporary);
        return fail(fmt::format("unable to write logs export line: {}", closed.error().text()));
    }
    if (auto renamed = sys::rename(temporary, destination); !renamed) {
        (void)sys::unlink(temporary);
        return fail(fmt::format("unable to create logs export: {}", renamed.error().text()));
    }
    return {};
}

Result<fs::path> file_url_to_path(std::string_view url) {
    constexpr std::string_view scheme = "file:";
    if (url.size() < scheme.size() || !eq_ignore_ascii_case(url.substr(0, scheme.size()), scheme)) {
        return fail("the chosen location is not a file on this computer");
    }
    std::string_view rest = url.substr(scheme.size());
    // Cut before decoding, so a "%3F" or "%23" in a file name stays part of the path instead of
    // ending it.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !eq_ignore_ascii_case(host, "localhost")) {
            return fail("the chosen location is on another computer");
        }
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (rest.empty()) return fail("the chosen location has no path");
    return fs::path(percent_decode(rest));
}

}  // namespace kestrova::diagnostics
