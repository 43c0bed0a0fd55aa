/*
 * Starts desktop programs to open files, reveal them in the file manager or show a settings panel.
 * A command resolves its path, checks it against the backup roots, decides between opening and
 * revealing, and hands an argument list to a SystemLauncher. ProcessLauncher carries this out with
 * posix_spawn, either leaving the program to run on or waiting for its exit within a limit. Since
 * commands reach programs through the launcher they are given, another implementation can stand in
 * for it.
 */
#include "desktop/folders/system_open.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/fault_injection.hpp"
#include "common/io_error.hpp"
#include "common/text.hpp"
#include "desktop/receivers/allowed_roots.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawnp, so a started program
// inherits our environment.
extern char** environ;

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PATH_IS_EMPTY = "path is empty";
constexpr std::string_view PATH_DOES_NOT_EXIST = "path does not exist on this computer";
constexpr std::string_view PATH_OUTSIDE_LIBRARY = "path is outside the known Kestrova backup library";
constexpr std::string_view PARENT_UNAVAILABLE = "file parent folder is unavailable";
constexpr std::string_view PATH_IS_NOT_A_FILE = "path is not a file";
constexpr std::string_view UNSUPPORTED_PANEL = "unsupported system settings panel";

constexpr std::string_view OPEN_PROGRAM = "xdg-open";
// The file manager's answer is awaited this long before its folder is opened instead.
constexpr int SHOW_ITEMS_TIMEOUT_SECONDS = 5;
// Longer than the timeout given to gdbus, so gdbus normally gives up by itself after 5 seconds and
// the kill at 8 seconds is the fallback.
constexpr std::chrono::milliseconds SHOW_ITEMS_LIMIT{8000};

// Owns the spawn attributes and file actions of one start.
class SpawnSetup {
public:
    explicit SpawnSetup(bool quiet) {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
        // A quiet child reads end of file and its output is discarded. Otherwise it shares our
        // standard streams.
        if (quiet) {
            ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        }
        // A program that outlives us must not hold our sockets or the receiver's lock file.
        ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
        // Blocked and ignored signals carry over to a new program. The empty mask unblocks them,
        // and SIGPIPE goes back to its default action in case this process ignores it. Both
        // settings take effect only through the two flags set below.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        ::posix_spawnattr_setsigmask(&attributes_, &none);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    // A copy would make two destructors release the same spawn structures.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    Result<pid_t> spawn(const std::vector<std::string>& argv) {
        // The empty list is tested first because front() on an empty vector is undefined. Both
        // cases are reported like a program that was not found.
        if (argv.empty() || argv.front().empty()) return fail(os_error_text(ENOENT));
        std::vector<char*> args;
        // One more slot than there are arguments, for the null pointer that ends the list.
        args.reserve(argv.size() + 1);
        for (const auto& arg : argv) {
            // The C argument vector ends each text at its first NUL.
            if (arg.find('\0') != std::string::npos) return fail(sys::nul_in_path_error().text());
            // The pointers borrow from argv, which outlives the call; posix_spawnp does not write
            // through them, so casting const away is harmless.
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawnp searches PATH for a bare program name. It returns the error number itself
        // and does not report through errno, hence rc in the error text.
        const int rc = ::posix_spawnp(&pid, args.front(), &actions_, &attributes_, args.data(), environ);
        if (rc != 0) return fail(os_error_text(rc));
        return pid;
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

void wait_for_child(pid_t pid) {
    int status = 0;
    // A signal can interrupt the wait, so it is retried on EINTR; another error, such as no such
    // child, ends the loop. The exit status is dropped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

Result<fs::path> canonical_argument(std::string_view path) {
    const std::string_view trimmed = trim(path);
    if (trimmed.empty()) return fail(std::string(PATH_IS_EMPTY));
    // The commands go on with this resolved path, so the library check and the launcher see the
    // same one.
    auto canonical = canonical_existing_path(fs::path(std::string(trimmed)));
    if (!canonical) return fail(std::string(PATH_DOES_NOT_EXIST));
    return *canonical;
}

bool names_regular_file(const fs::path& path) {
    // With an error_code the test does not throw; a path that cannot be examined counts as not
    // being a regular file.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool names_directory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Selects the file in the file manager; without one on the session bus, opens its folder.
Status reveal_canonical_file(const fs::path& file, SystemLauncher& launcher) {
    // Calls the freedesktop file manager interface over the session bus. ShowItems takes an array
    // of URIs and a startup id, which is left empty here.
    const std::vector<std::string> show_items = {
        "gdbus",
        "call",
        "--session",
        "--dest",
        "org.freedesktop.FileManager1",
        "--object-path",
        "/org/freedesktop/FileManager1",
        "--method",
        "org.freedesktop.FileManager1.ShowItems",
        "--timeout",
        std::to_string(SHOW_ITEMS_TIMEOUT_SECONDS),
        // GVariant text: the URI is percent-encoded, so it holds no quote or backslash.
        fmt::format("['{}']", file_uri(file)),
        "''",
    };
    // A missing gdbus, a failed call and a timeout all fall through to opening the folder; only
    // exit status 0 counts as shown.
    if (auto shown = launcher.run_quietly(show_items, SHOW_ITEMS_LIMIT); shown && *shown) return {};
    auto folder = file.parent_path();
    if (folder.empty()) return fail(std::string(PARENT_UNAVAILABLE));
    if (auto started = launcher.start({std::string(OPEN_PROGRAM), folder.string()}); !started) {
        return fail(fmt::format("unable to reveal file: {}", started.error()));
    }
    return {};
}

// One way to show a panel. A panel has several rows, and their order in the table decides which
// program wins.
struct PaneProgram {
    std::string_view panel;
    std::array<std::string_view, 2> command;  // an empty second entry: no argument
};

// In order of preference; the first whose program is on PATH is started.
constexpr PaneProgram PANE_PROGRAMS[] = {
    {"energy", {"gnome-control-center", "power"}},
    {"energy", {"systemsettings", "kcm_powerdevilprofilesconfig"}},
    {"energy", {"systemsettings5", "powerdevilprofilesconfig"}},
    {"energy", {"xfce4-power-manager-settings", ""}},
    {"firewall", {"gnome-control-center", "network"}},
    {"firewall", {"systemsettings", "kcm_firewall"}},
    {"firewall", {"systemsettings5", "kcm_firewall"}},
    {"firewall", {"firewall-config", ""}},
    {"wifi", {"gnome-control-center", "wifi"}},
    {"wifi", {"systemsettings", "kcm_networkmanagement"}},
    {"wifi", {"systemsettings5", "kcm_networkmanagement"}},
    {"wifi", {"nm-connection-editor", ""}},
    {"disk", {"gnome-disks", ""}},
    {"disk", {"partitionmanager", ""}},
    // "full-disk-access" has no counterpart: any program may read the user's files here.
};

// Lower case and without the dot, as file_opening_for compares them. An extension listed here is
// not enough by itself: the content must pass has_media_signature too.
constexpr std::string_view MEDIA_EXTENSIONS[] = {
    "jpg", "jpeg", "jpe", "jfif", "png", "gif", "webp", "tif", "tiff", "dng", "cr2", "nef", "arw",
    "heic", "heif", "hif", "avif", "cr3", "mp4", "m4v", "mov", "qt", "3gp", "3g2", "avi", "mkv", "webm",
};

// Major brands of the ISO media files that hold photos or video.
constexpr std::string_view MEDIA_BRANDS[] = {
    "heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1", "avif", "avis",
    "isom", "iso2", "iso3", "iso4", "iso5", "iso6", "mp41", "mp42", "avc1", "M4V ", "M4VH", "M4VP",
    "qt  ", "3gp4", "3gp5", "3gp6", "3g2a", "3g2b", "3g2c", "mmp4", "crx ", "MSNV", "XAVC",
};

// The furthest signature test looks at bytes 8 to 11, so 64 bytes are more than enough.
constexpr std::size_t SIGNATURE_BYTES = 64;

}  // namespace

// --- launching -------------------------------------------------------------------------------

Result<pid_t> spawn_detached(const std::vector<std::string>& argv) {
    // Not quiet: a detached program keeps our standard streams.
    SpawnSetup setup(false);
    auto pid = setup.spawn(argv);
    if (!pid) return pid;
    // Copied out so that the thread holds its own value; this function may have returned long
    // before the child ends.
    const pid_t child = *pid;
    try {
        std::thread([child] { wait_for_child(child); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: reap it here rather than leave a zombie behind.
        wait_for_child(child);
    }
    // The waiting thread may already have reaped the child, so the number need not name a running
    // process.
    return child;
}

Status ProcessLauncher::start(const std::vector<std::string>& argv) {
    // Success means that the program was started. What it does afterwards, its exit status
    // included, is not reported.
    auto pid = spawn_detached(argv);
    if (!pid) return fail(std::move(pid.error()));
    return {};
}

Result<bool> ProcessLauncher::run_quietly(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    SpawnSetup setup(true);
    auto pid = setup.spawn(argv);
    // An error means that the program could not be started; false means that it ran but failed,
    // was killed or overran the limit.
    if (!pid) return fail(std::move(pid.error()));
    // The steady clock is not moved by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        // WNOHANG makes this a poll: 0 while the child runs, its pid once it has ended. Polling
        // comes before the deadline test, so even a limit of zero gets one look.
        const pid_t done = ::waitpid(*pid, &status, WNOHANG);
        if (done == *pid) break;
        if (done < 0 && errno != EINTR) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(*pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait is normally short; it also keeps the killed
            // child from staying a zombie.
            wait_for_child(*pid);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Death by a signal has no exit status and counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ProcessLauncher::has_program(std::string_view name) { return find_program_on_path(name).has_value(); }

SystemLauncher& system_launcher() {
    // Built on the first call and shared from then on; initialization of a local static is
    // thread-safe.
    static ProcessLauncher launcher;
    return launcher;
}

std::optional<fs::path> find_program_on_path(std::string_view name) {
    // Only a bare name is looked up. A slash would lead out of the PATH folder, and a NUL would
    // cut the name short in the C calls below.
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const char* variable = std::getenv("PATH");
    const std::string_view search = variable ? variable : "/usr/local/bin:/usr/bin:/bin";
    std::size_t begin = 0;
    // For "/a:/b", of length 5, the first round takes "/a" and sets begin to 3, the second takes
    // "/b" and sets it to 6, which ends the loop. Equality is allowed because substr accepts a
    // start at the very end and gives an empty text.
    while (begin <= search.size()) {
        std::size_t end = search.find(':', begin);
        if (end == std::string_view::npos) end = search.size();
        const std::string_view folder = search.substr(begin, end - begin);
        begin = end + 1;
        // By convention an empty entry stands for the current directory; it is skipped, so
        // programs are not picked up from there.
        if (folder.empty()) continue;
        const fs::path candidate = fs::path(std::string(folder)) / std::string(name);
        struct stat info {};
        // Directories usually carry the execute bit too, so the regular-file test is needed beside
        // access. stat follows symbolic links, so a linked program is found.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::string file_uri(const fs::path& absolute_path) {
    std::string uri = "file://";
    for (const char c : absolute_path.native()) {
        // char may be signed; without the cast, bytes from 0x80 up could be negative and would not
        // format as two hex digits.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~' || byte == '/';
        if (unreserved) uri.push_back(c);
        else uri += fmt::format("%{:02X}", byte);
    }
    return uri;
}

// --- what may be opened ------------------------------------------------------------------------

bool has_media_signature(std::string_view b) {
    // The length test runs first, so a short buffer gives false and substr is not called beyond
    // its end. The sv literals below keep their NUL bytes, which a plain C string would lose.
    auto at = [&](std::size_t offset, std::string_view magic) {
        return b.size() >= offset + magic.size() && b.substr(offset, magic.size()) == magic;
    };
    using namespace std::string_view_literals;
    if (at(0, "\xFF\xD8\xFF"sv)) return true;                           // JPEG
    if (at(0, "\x89PNG\r\n\x1A\n"sv)) return true;                      // PNG
    if (at(0, "GIF87a"sv) || at(0, "GIF89a"sv)) return true;            // GIF
    // RIFF is a shared container that also holds WAV sound, so the form type at byte 8, after the
    // size field, has to be checked as well.
    if (at(0, "RIFF"sv) && (at(8, "WEBP"sv) || at(8, "AVI "sv))) return true;
    if (at(0, "II*\0"sv) || at(0, "MM\0*"sv)) return true;              // TIFF, DNG, CR2, NEF, ARW
    if (at(0, "\x1A\x45\xDF\xA3"sv)) return true;                       // Matroska, WebM
    // Bytes 0 to 3 hold the box size, 4 to 7 "ftyp" and 8 to 11 the major brand; 12 bytes are
    // needed for the brand to be whole.
    if (at(4, "ftyp"sv) && b.size() >= 12) {                            // ISO media: HEIF, MP4, MOV
        const std::string_view brand = b.substr(8, 4);
        for (const auto known : MEDIA_BRANDS) {
            if (brand == known) return true;
        }
        // An unlisted major brand settles the matter; the compatible brands that follow it in the
        // file are not consulted.
        return false;
    }
    // Older QuickTime movies begin with one of these atoms instead of "ftyp".
    return at(4, "moov"sv) || at(4, "mdat"sv) || at(4, "wide"sv) || at(4, "pnot"sv);
}

FileOpening file_opening_for(const fs::path& canonical_file) {
    const std::string extension = ascii_lowercase(canonical_file.extension().string());
    bool known_extension = false;
    for (const auto media : MEDIA_EXTENSIONS) {
        // The extension still has its dot: ".jpg" has size 4, which is 3 + 1, and is compared from
        // its second character. An empty extension fails the size test, so substr(1) is not
        // reached for it, where it would throw.
        if (extension.size() == media.size() + 1 && std::string_view(extension).substr(1) == media) {
            known_extension = true;
        }
    }
    if (!known_extension) return FileOpening::reveal_in_folder;

    // Non-blocking, so a FIFO put in place of the file cannot hold the command.
    const int fd = ::open(canonical_file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    // Whatever cannot be opened is revealed instead; O_NOFOLLOW makes a symbolic link as the last
    // component end here too.
    if (fd < 0) return FileOpening::reveal_in_folder;
    sys::Fd file(fd);
    struct stat info {};
    // The open descriptor is examined, not the path, so the type and mode belong to the same file
    // whose bytes are read below.
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return FileOpening::reveal_in_folder;
    // One execute bit is enough to refuse opening: mode 0755 leaves 0111 under this mask, while
    // 0644 leaves 0.
    if ((info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return FileOpening::reveal_in_folder;
    std::array<char, SIGNATURE_BYTES> buffer{};
    std::size_t filled = 0;
    // read may deliver fewer bytes than asked, so it is repeated until the buffer is full, the
    // file ends or an error occurs. The bytes gathered by then are judged.
    while (filled < buffer.size()) {
        const ssize_t n = ::read(file.get(), buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    // The view covers the filled part, so the buffer's zero padding cannot take part in a match.
    return has_media_signature(std::string_view(buffer.data(), filled)) ? FileOpening::open_with_default_application
                                                                        : FileOpening::reveal_in_folder;
}

std::optional<std::vector<std::string>> platform_settings_command(std::string_view panel, SystemLauncher& launcher) {
    for (const auto& pane : PANE_PROGRAMS) {
        // With "wifi" and systemsettings as the only program installed, the gnome-control-center
        // row is passed over and the result is "systemsettings", "kcm_networkmanagement".
        if (pane.panel != panel || !launcher.has_program(pane.command[0])) continue;
        std::vector<std::string> argv{std::string(pane.command[0])};
        // An empty entry is left out, since the program would otherwise receive an empty argument.
        if (!pane.command[1].empty()) argv.emplace_back(pane.command[1]);
        return argv;
    }
    // Covers both an unknown panel and a known one for which none of the listed programs is
    // installed.
    return std::nullopt;
}

// --- commands ----------------------------------------------------------------------------------

Status open_path_with_system(std::string_view path_or_address, SystemLauncher& launcher) {
    // The text is passed as one argument without a shell, so spaces and quotes in it need no
    // escaping.
    if (auto started = launcher.start({std::string(OPEN_PROGRAM), std::string(path_or_address)}); !started) {
        return fail(fmt::format("unable to open path: {}", started.error()));
    }
    return {};
}

Status open_filesystem_file(std::string_view path, ReceiverSession& state, SystemLauncher& launcher) {
    auto canonical = canonical_argument(path);
    if (!canonical) return fail(std::move(canonical.error()));
    if (!matching_kestrova_backup_root(*canonical, state)) return fail(std::string(PATH_OUTSIDE_LIBRARY));
    // A directory goes to xdg-open directly; only regular files go through the check of extension,
    // mode and content.
    if (names_directory(*canonical)) return open_path_with_system(canonical->string(), launcher);
    if (!names_regular_file(*canonical)) return fail(std::string(PATH_IS_NOT_A_FILE));
    if (file_opening_for(*canonical) == FileOpening::open_with_default_application) {
        return open_path_with_system(canonical->string(), launcher);
    }
    // Files that fail that check, such as a document or a script, end up here and are selected in
    // their folder.
    return reveal_canonical_file(*canonical, launcher);
}

Status open_filesystem_path(std::string_view path, ReceiverSession& state, SystemLauncher& launcher) {
    auto canonical = canonical_argument(path);
    if (!canonical) return fail(std::move(canonical.error()));
    if (!matching_kestrova_backup_root(*canonical, state)) return fail(std::string(PATH_OUTSIDE_LIBRARY));
    fs::path folder = *canonical;
    if (names_regular_file(folder)) {
        // A file is replaced by the folder that holds it; a directory is opened as it is.
        folder = canonical->parent_path();
        if (folder.empty()) return fail(std::string(PARENT_UNAVAILABLE));
    }
    // Repeated because the folder may now be the parent, which the first check did not cover.
    if (!matching_kestrova_backup_root(folder, state)) return fail(std::string(PATH_OUTSIDE_LIBRARY));
    return open_path_with_system(folder.string(), launcher);
}

Status reveal_filesystem_file(std::string_view path, ReceiverSession& state, SystemLauncher& launcher) {
    auto canonical = canonical_argument(path);
    if (!canonical) return fail(std::move(canonical.error()));
    // Directories are turned away before the roots are consulted, in contrast to the two open
    // commands.
    if (!names_regular_file(*canonical)) return fail(std::string(PATH_IS_NOT_A_FILE));
    if (!matching_kestrova_backup_root(*canonical, state)) return fail(std::string(PATH_OUTSIDE_LIBRARY));
    return reveal_canonical_file(*canonical, launcher);
}

Status open_platform_settings(std::string_view panel, SystemLauncher& launcher) {
    // Spaces around the panel name are ignored, but its case matters: "WiFi" matches no row.
    auto command = platform_settings_command(trim(panel), launcher);
    if (!command) return fail(std::string(UNSUPPORTED_PANEL));
    if (auto started = launcher.start(*command); !started) {
        return fail(fmt::format("unable to open system settings: {}", started.error()));
    }
    return {};
}

}  // namespace kestrova
