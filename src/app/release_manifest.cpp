/*
 * Validates a release manifest and builds the platform key and package name that belong to it.
 * parse_release_manifest reads the JSON under its limits, then runs the version and the
 * publication time through their parsers only to refuse bad ones: the manifest keeps both as the
 * original strings. A caller that wants the parts of the time calls parse_release_time again and
 * can format them with release_time_text.
 */
#include "app/release_manifest.hpp"

#include <cctype>

#include <fmt/format.h>

#include "app/release_channel.hpp"
#include "app/semantic_version.hpp"

namespace kestrova::app_updates {
namespace {

// The number of `count` digits at `at`, or -1.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
    // -1 cannot collide with a result, since digits never give a negative value. The callers ask
    // for at most four digits, which keeps `value` far from overflow.
    if (at + count > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Centuries are leap years only when divisible by 400: 2000 has a 29 February, 1900 does not.
bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `month` must be 1 to 12, because it indexes the table without a check here.
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

}  // namespace

Result<ReleaseTime> parse_release_time(std::string_view text) {
    const auto invalid = fail(fmt::format("invalid publication time `{}`", text));
    // YYYY-MM-DDTHH:MM:SS
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':') {
        return invalid;
    }
    const int year = digits_at(text, 0, 4);
    const int month = digits_at(text, 5, 2);
    const int day = digits_at(text, 8, 2);
    const int hour = digits_at(text, 11, 2);
    const int minute = digits_at(text, 14, 2);
    const int second = digits_at(text, 17, 2);
    // The order matters: the month is range-checked before days_in_month uses it as an index.
    // digits_at's -1 falls below each lower bound, so non-digits are refused here too. Second 60
    // is accepted, as RFC 3339 allows for leap seconds.
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) {
        return invalid;
    }
    // Index 19 follows the seconds and exists because at least 20 characters were required above.
    std::size_t at = 19;
    if (text[at] == '.') {
        const std::size_t start = ++at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        // A dot needs at least one digit after it.
        if (at == start) return invalid;
    }
    ReleaseTime time;
    time.date = std::string(text.substr(0, 10));
    // For "2025-06-01t12:00:00.25+02:00" `at` has moved from 19 to 22, so this takes 11
    // characters, "12:00:00.25", and leaves "+02:00" as the offset.
    time.time = std::string(text.substr(11, at - 11));
    const std::string_view offset = text.substr(at);
    if (offset == "Z" || offset == "z") {
        time.offset = "+00:00";
    } else {
        // The exact length refuses trailing text as well as a missing offset, which arrives here
        // as an empty view.
        if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':') return invalid;
        const int hours = digits_at(offset, 1, 2);
        const int minutes = digits_at(offset, 4, 2);
        if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return invalid;
        time.offset = std::string(offset);
    }
    return time;
}

std::string release_time_text(const ReleaseTime& time) {
    return fmt::format("{} {} {}", time.date, time.time, time.offset);
}

Result<ReleaseManifest> parse_release_manifest(std::string_view text) {
    auto manifest = json::read<ReleaseManifest>(
        text, json::ReadOptions{.max_bytes = RELEASE_MANIFEST_MAX_BYTES, .max_depth = json::default_max_depth});
    if (!manifest) return fail(fmt::format("invalid release manifest: {}", manifest.error()));
    if (auto version = parse_semantic_version(manifest->version); !version) {
        return fail(fmt::format("invalid release manifest: {}", version.error()));
    }
    if (manifest->published_at) {
        if (auto time = parse_release_time(*manifest->published_at); !time) {
            return fail(fmt::format("invalid release manifest: {}", time.error()));
        }
    }
    return manifest;
}

std::string current_update_platform() {
    // The processor this build was made for, not the one the kernel reports: a 32-bit build on
    // a 64-bit kernel needs the 32-bit package.
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "linux-riscv64";
#else
    return "linux-unknown";
#endif
}

std::string update_package_file_name(std::string_view version, std::string_view channel, std::string_view platform) {
    // Only the exact text "stable" drops the channel from the name; other text is inserted as it
    // stands.
    if (channel == STABLE_CHANNEL) return fmt::format("kestrova-desktop-{}-{}.tar.gz", version, platform);
    return fmt::format("kestrova-desktop-{}-{}-{}.tar.gz", version, channel, platform);
}

}  // namespace kestrova::app_updates
