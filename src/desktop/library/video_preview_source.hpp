#pragma once
// The address from which the webview plays one stored video: the video is looked up through
// the desktop's receiver (only a verified one qualifies), its file is checked to still be the
// verified one and to lie inside a known backup root, and only then is it admitted to the
// application shell's video server.
//
// The shell's side is a seam: VideoPreviewAdmission admits one canonical file path and answers
// the URL the page may load it from (the shell serves admitted files from a loopback server with
// byte ranges and a per-run token). Admissions last for the process's life; nothing revokes
// them.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "desktop/receivers/receiver_session.hpp"

namespace kestrova::desktop {

// Admits the file and gives the URL under which the webview can load it, or the shell's error.
using VideoPreviewAdmission = std::function<Result<std::string>(const std::filesystem::path& canonical_file)>;

inline constexpr std::string_view VERIFIED_VIDEO_UNAVAILABLE = "verified video is unavailable";
inline constexpr std::string_view VIDEO_SESSION_CHANGED = "desktop receiver session changed";
inline constexpr std::string_view VIDEO_OUTSIDE_LIBRARY = "video is outside the known Kestrova backup library";
// Without the application's window there is no server to admit the file to.
inline constexpr std::string_view VIDEO_PREVIEW_WITHOUT_WINDOW = "video preview needs the application window";
// What the command table answers when the blocking task itself fails.
inline constexpr std::string_view VIDEO_PREVIEW_TASK_FAILED = "video preview task failed: {}";

// The canonical path of one listing entry's file, when it is a .mov, .mp4 or .m4v (any letter
// case) regular file, not empty, of exactly the entry's `size`. Errors: "verified video has no
// file", "verified video file is missing", "video format is unavailable in the preview player",
// "verified video file is unavailable", "video no longer matches the verified backup size".
Result<std::filesystem::path> verified_video_preview_path(const nlohmann::json& resource);

// The command's body; it may all run on the blocking pool. The receiver is asked for verified
// videos matching the id, and only the entry with exactly that id counts. A session replaced
// while the request ran is refused rather than admitting a file found with the old token.
// Errors: the texts of normalize_base_url, of receiver_token_for_base_url and of
// safe_url_segment, the receiver client's, "verified video is unavailable", those of
// verified_video_preview_path, "desktop receiver session changed", "video is outside the known
// Kestrova backup library", "video preview needs the application window" (no admission given)
// and the admission's own.
Result<std::string> receiver_video_preview_source(std::string_view base_url, std::string_view resource_id,
                                                  const VideoPreviewAdmission& admit, ReceiverSession& state);

}  // namespace kestrova::desktop
