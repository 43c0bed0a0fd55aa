#pragma once
// Masking of the raw values in a log line (names, paths, addresses, identifiers, tokens) before
// the desktop shows or hands out the line, keeping its shape: time stamps, event names, keys,
// counters and status words stay readable. Pure text functions, safe on any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::diagnostics {

// The address rule of the peer keys: loopback unchanged, IPv4 as its first three octets and
// ".xx" (port kept), IPv6 as "[ipv6-redacted]" (port kept), anything else "[address-redacted]".
std::string redact_address(std::string_view value);

// One line in, one line out: tokens split at runs of white space and joined by one space.
std::string redact_log_line(std::string_view line);

// redact_log_line of each line; same count, same order.
std::vector<std::string> redact_log_lines(const std::vector<std::string>& lines);

// The key of a key=value token: the text before the first "=", stripped at both ends of
// everything but ASCII letters, digits and "_", lower-cased; none without "=" or when nothing
// remains ("--Token=x" has the key "token").
std::optional<std::string> normalized_log_key(std::string_view token);

// A short mask that cannot be turned back: "empty", "id:{characters}" for up to 8 characters,
// else the first 4 characters, "..." and the last 4.
std::string redact_identifier(std::string_view identifier);

// The extension of a value read as a "/"-separated path: the text after the last "." of its last
// component (empty and "." components skipped); none when that component is "..", has no ".",
// or has nothing before its last "." (".hidden"), or when no component is left. May be empty.
std::optional<std::string_view> redaction_file_extension(std::string_view value);

// "[media-file]" followed by "." and the lower-cased extension of the value's last path
// component when that extension is 1 to 12 ASCII letters or digits.
std::string redact_media_filename(std::string_view value);

}  // namespace kestrova::diagnostics
