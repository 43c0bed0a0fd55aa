#pragma once
// Opening files, folders, web addresses and settings panes with the desktop's own programs, for
// the front end. Programs are started directly with an argument vector, never through a shell;
// they inherit the standard streams, are not waited for (success means only that the program
// started) and are reaped when they end.
//
// On Linux "open" is xdg-open with one argument; "reveal" asks the file manager over the
// session bus (org.freedesktop.FileManager1.ShowItems, through gdbus) to select the file, and
// opens the file's folder when no file manager answers. Settings panes map to the desktop's
// settings programs found through PATH.
//
// Files under a backup space came from a phone: open_filesystem_file hands only photos and
// videos (a photo or video extension, a photo or video signature in the first bytes, no execute
// bit) to the default application; any other file is revealed in its folder instead, so
// nothing the phone sent is ever launched or handed to an interpreter.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/result.hpp"
#include "desktop/receivers/receiver_session.hpp"

namespace kestrova {

// How programs are started; tests record the calls instead.
class SystemLauncher {
public:
    virtual ~SystemLauncher() = default;
    // Starts argv[0] (looked up through PATH) with the arguments; not waited for. The error is
    // the system's text, "No such file or directory (os error 2)" for a missing program.
    virtual Status start(const std::vector<std::string>& argv) = 0;
    // Starts the program with its output discarded and waits for it, at most `limit` (then it
    // is killed). True when it exited with status 0.
    virtual Result<bool> run_quietly(const std::vector<std::string>& argv, std::chrono::milliseconds limit) = 0;
    // Whether an executable of this name is found through PATH.
    virtual bool has_program(std::string_view name) = 0;
};

// The launcher that starts real programs.
class ProcessLauncher final : public SystemLauncher {
public:
    Status start(const std::vector<std::string>& argv) override;
    Result<bool> run_quietly(const std::vector<std::string>& argv, std::chrono::milliseconds limit) override;
    bool has_program(std::string_view name) override;
};

// The process-wide real launcher.
SystemLauncher& system_launcher();

// Starts the program without waiting and gives its process id; a detached thread reaps it.
// Descriptors other than the standard streams are closed in the child, and SIGPIPE and the
// signal mask are reset, so the program inherits no sockets, locks or blocked signals of ours.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv);

// The first executable regular file of this name in the PATH folders; a name with a "/" is
// never looked up.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);

// "file://" and the absolute path with every byte but unreserved ones and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& absolute_path);

// What open_filesystem_file does with a regular file.
enum class FileOpening { open_with_default_application, reveal_in_folder };
// Media only: not executable by anyone, not a ".desktop" entry, a photo or video extension
// and a leading signature of a photo or video format. Anything unreadable is revealed.
FileOpening file_opening_for(const std::filesystem::path& canonical_file);
// Whether the leading bytes are those of a photo or video format (JPEG, PNG, GIF, WebP, TIFF
// and the raw formats built on it, HEIF/HEIC/AVIF, MP4/MOV/3GP, AVI, Matroska/WebM).
bool has_media_signature(std::string_view leading_bytes);

// The program and arguments for a settings pane, the first whose program is on PATH; none
// for an unknown pane, one without a counterpart here ("full-disk-access"), or no program.
std::optional<std::vector<std::string>> platform_settings_command(std::string_view panel, SystemLauncher& launcher);

// xdg-open with the one argument. Error: "unable to open path: {}".
Status open_path_with_system(std::string_view path_or_address, SystemLauncher& launcher = system_launcher());

// The commands; each answers null (success) or the error text.
Status open_filesystem_file(std::string_view path, ReceiverSession& state,
                            SystemLauncher& launcher = system_launcher());
Status open_filesystem_path(std::string_view path, ReceiverSession& state,
                            SystemLauncher& launcher = system_launcher());
Status reveal_filesystem_file(std::string_view path, ReceiverSession& state,
                              SystemLauncher& launcher = system_launcher());
Status open_platform_settings(std::string_view panel, SystemLauncher& launcher = system_launcher());

}  // namespace kestrova
