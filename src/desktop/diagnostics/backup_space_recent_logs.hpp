#pragma once
// The logs view's command: what the receiver of one backup space logged in the last ten
// minutes, without the desktop's own loopback requests, every line redacted.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"
#include "common/result.hpp"

namespace kestrova::desktop {

struct BackupSpaceRecentLogResult {
    std::string space_id;
    std::string generated_at;
    std::uint64_t minutes = 0;
    std::uint64_t line_count = 0;
    std::vector<std::string> lines;  // redacted, oldest first

    bool operator==(const BackupSpaceRecentLogResult&) const = default;
};

constexpr auto json_record(std::type_identity<BackupSpaceRecentLogResult>) {
    using T = BackupSpaceRecentLogResult;
    using json::field;
    return json::record<T>("BackupSpaceRecentLogResult", field("space_id", &T::space_id),
                           field("generated_at", &T::generated_at), field("minutes", &T::minutes),
                           field("line_count", &T::line_count), field("lines", &T::lines));
}

// The space (by id) must be configured and available; its legacy log folders are moved into
// .kestrova/logs and the folder pruned (a failure is ignored) before its receiver logs are read:
// lines stamped within the last 600 s, at most 240 per file and 240 merged, then the internal
// loopback HTTP lines dropped and every line redacted. Errors: "backup space is not
// configured", the unavailable-folder text.
Result<BackupSpaceRecentLogResult> backup_space_recent_logs(std::string_view space_id);

}  // namespace kestrova::desktop
