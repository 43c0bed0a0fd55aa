// Masking of log lines: each row is one line in and the line that may be shown.

#include "diagnostics/log_line_redaction.hpp"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrova::diagnostics {
namespace {

std::vector<std::pair<std::string, std::string>> shared_local_path_cases() {
    std::ifstream file(KESTROVA_LOCAL_PATH_CASES);
    const auto table = nlohmann::json::parse(file);
    std::vector<std::pair<std::string, std::string>> cases;
    for (const auto& row : table) cases.emplace_back(row.at(0).get<std::string>(), row.at(1).get<std::string>());
    EXPECT_FALSE(cases.empty());
    return cases;
}

TEST(LogLineRedaction, MasksValuesAndKeepsTheLineShape) {
    const std::string digest(64, 'a');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t  ", ""},
        {"a  b\tc", "a b c"},
        {"Authorization: Bearer s3cret", "Authorization: Bearer [redacted]"},
        {"header bearer, token=x after", "header Bearer [redacted] after"},
        {"Bearer", "Bearer"},
        {"ssid=Home Network size=3", "ssid=[redacted] size=3"},
        {"ssid=Home =x = end", "ssid=[redacted]"},
        {"Bearer ssid=Home Network", "Bearer [redacted] Network"},
        {"path=/Users/me/My Photos/IMG 1.jpg status=ok", "path=[local-path] status=ok"},
        {"file=IMG 0001.HEIC", "file=[media-file].heic"},
        {"file=\"IMG.HEIC\"", "file=[media-file]"},
        {"file=clip.abcdefghijklm", "file=[media-file]"},
        {"filename=.hidden", "filename=[media-file]"},
        {"device_name=", "device_name=[redacted]"},
        {"path=", "path=[local-path]"},
        {"token=", "token=[redacted]"},
        {"Token=a --token=b TOKEN=c", "Token=[redacted] --token=[redacted] TOKEN=[redacted]"},
        {"device_id=abc device_id=", "device_id=id:3 device_id=empty"},
        {"upload_id=0123456789abcdef0123456789abcdef0123", "upload_id=0123...0123"},
        {"peer=127.0.0.1:8765 peer=[::1]:8765", "peer=127.0.0.1:8765 peer=[::1]:8765"},
        {"peer=192.168.1.20:8765 from=10.0.0.7", "peer=192.168.1.xx:8765 from=10.0.0.xx"},
        {"peer=[fe80::1]:8765 peer=fe80::1", "peer=[ipv6-redacted]:8765 peer=[ipv6-redacted]"},
        {"peer=localhost peer=192.168.1.20,", "peer=[address-redacted] peer=[address-redacted]"},
        {"target=/health?probe=1 target=/status", "target=/health target=/status"},
        {"(HTTPS://example.com/x)", "[receiver-url]"},
        {"kestrova://pair?v=2 file:///tmp/a", "[pairing-url] [local-path]"},
        {"url=https://a base_url=x pairing_url=y", "url=[receiver-url] base_url=[receiver-url] pairing_url=[pairing-url]"},
        {"/Users/me/file.jpg", "[local-path]"},
        {"/home/me/file.jpg", "[local-path]"},
        {"pair_device_rebinding_device old_client_device_id=0123456789abcdef new_client_device_id=fedcba9876543210 "
         "authorization=desktop_refreshed_pairing_code",
         "pair_device_rebinding_device old_client_device_id=0123...cdef new_client_device_id=fedc...3210 "
         "authorization=[redacted]"},
        {"ios_create_backup_space_created space_id=space-0123456789 name=Grandma's iPhone",
         "ios_create_backup_space_created space_id=spac...6789 name=[redacted]"},
        {digest + " " + digest.substr(1) + " " + digest + "a", "[sha256] " + digest.substr(1) + " " + digest + "a"},
        {"digest=" + digest + " hash=" + digest + " sha256=x", "digest=" + digest + " hash=[sha256] sha256=[sha256]"},
        {"() [] error=https://x", "() [] error=https://x"},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(redact_log_line(line), expected) << line;
    }
    EXPECT_EQ(redact_log_lines({"token=a", "", "ok"}), (std::vector<std::string>{"token=[redacted]", "", "ok"}));
}

// A backup folder may be mounted anywhere and its names hold spaces: a path is masked under any
// root, up to the next token with a key of its own. The cases shared with the front end's error
// redaction come from one table.
TEST(LogLineRedaction, MasksEveryLocalPathToTheEndOfItsValue) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/users/me/file.jpg", "[local-path]"},
        {"moved (/mnt/disk two/DCIM) to", "moved [local-path]"},
        {"error=\"/srv/x y\" ok", "error=[local-path]"},
        {"/srv/a=b.jpg", "[local-path]"},
        {"FILE:///home/al/My Photos/a.jpg size=3", "[local-path] size=3"},
        {"target=/health?probe=1 url=/x", "target=/health url=[receiver-url]"},
        {"ssid=/srv/x y", "ssid=[redacted]"},
    };
    for (const auto& [line, expected] : cases) {
        EXPECT_EQ(redact_log_line(line), expected) << line;
    }
    for (const auto& [line, expected] : shared_local_path_cases()) {
        EXPECT_EQ(redact_log_line(line), expected) << line;
    }
}

TEST(LogLineRedaction, KeysIdentifiersAndMediaNames) {
    EXPECT_EQ(normalized_log_key("--Token=x"), "token");
    EXPECT_EQ(normalized_log_key("=5"), std::nullopt);
    EXPECT_EQ(normalized_log_key("plain"), std::nullopt);
    EXPECT_EQ(redact_identifier("  "), "empty");
    EXPECT_EQ(redact_identifier(" 12345678 "), "id:8");
    EXPECT_EQ(redact_identifier("ééééxyzéééé"), "éééé...éééé");
    EXPECT_EQ(redact_media_filename("a/b/IMG.JPG/"), "[media-file].jpg");
    EXPECT_EQ(redact_media_filename("a/.."), "[media-file]");
    EXPECT_EQ(redact_media_filename("name."), "[media-file]");
    EXPECT_EQ(redact_media_filename("clip.mé"), "[media-file]");
}

}  // namespace
}  // namespace kestrova::diagnostics
