/*
 * Turns a resource into one compact run of bytes and back again without losing a character.
 * Packing appends the fields in a fixed order to a buffer, takes a short form where that form
 * reads back exactly, and notes the choice in a flag word; the buffer then goes behind its own
 * length into an allocation of exact size. Reading walks the same order with a bare pointer, and
 * the flags tell it which fields exist and in what form, so writer and readers must change
 * together. Shared texts are stored as numbers, so a full read needs the pool that gave those
 * numbers, or a copy of it.
 */
#include "native_receiver/records/packed_resource.hpp"

#include <bit>
#include <cstring>
#include <optional>

namespace kestrova::native_receiver {

// The map's keys are views into the pool's own strings, so copying the map would leave them
// pointing into the other pool. It is rebuilt from the copied texts instead, and as their order is
// the same, each text keeps its number.
TextPool::TextPool(const TextPool& other) : texts_(other.texts_) {
    numbers_.reserve(texts_.size());
    for (std::uint32_t i = 0; i < texts_.size(); ++i) numbers_.emplace(texts_[i], i);
}

TextPool& TextPool::operator=(const TextPool& other) {
    // The copy is built first and then moved in, so a failed allocation leaves this pool as it
    // was. Moving the deque hands over its strings in place, which keeps the map's views valid.
    if (this != &other) *this = TextPool(other);
    return *this;
}

std::uint32_t TextPool::intern(std::string_view text) {
    if (const auto found = numbers_.find(text); found != numbers_.end()) return found->second;
    // The number is the text's index in the deque, taken before the text is added: the first text
    // gets 0, the next new one 1.
    const auto number = static_cast<std::uint32_t>(texts_.size());
    texts_.emplace_back(text);
    // The key must view the stored string, since the caller's text may be gone after the call.
    numbers_.emplace(texts_.back(), number);
    return number;
}

// Looks up without adding, so an unknown text gives nullopt and the pool stays unchanged.
std::optional<std::uint32_t> TextPool::number_of(std::string_view text) const {
    const auto found = numbers_.find(text);
    if (found == numbers_.end()) return std::nullopt;
    return found->second;
}

namespace {

// Which fields take their short form, or are present at all.
enum Flag : std::uint32_t {
    // These bits form the 32-bit word after the key. Changing a bit's position changes how
    // existing packed records read.
    ID_IS_KEY = 1u << 0,
    ASSET_STARTS_KEY = 1u << 1,
    DIGEST_BYTES = 1u << 2,
    HAS_CAPTURED_AT = 1u << 3,
    CAPTURED_AT_TIME = 1u << 4,
    HAS_LATITUDE = 1u << 5,
    HAS_LONGITUDE = 1u << 6,
    FAVORITE = 1u << 7,
    HIDDEN = 1u << 8,
    HAS_YEAR = 1u << 9,
    HAS_MONTH = 1u << 10,
    RECEIVED_IS_SIZE = 1u << 11,
    HAS_FINAL_PATH = 1u << 12,
    // A shift count and not a mask: the form sits in bits 13 and 14, so it is read by shifting and
    // masking with 3, not by testing a flag.
    FINAL_MODE_SHIFT = 13,  // two bits: PathForm
    HAS_RELATIVE_PATH = 1u << 15,
    RELATIVE_IS_FOLDER_AND_NAME = 1u << 16,
    HAS_DATE_SOURCE = 1u << 17,
    HAS_ERROR = 1u << 18,
    HAS_STARTED_AT = 1u << 19,
    STARTED_AT_TIME = 1u << 20,
    SAVED_IS_SIZE = 1u << 21,
    SAMPLED_IS_SIZE = 1u << 22,
    SAMPLE_MS_IS_SAVED_AT = 1u << 23,
    SPEED_IS_ZERO = 1u << 24,
    UPDATED_IS_STARTED = 1u << 25,
    UPDATED_AT_TIME = 1u << 26,
    TEMP_MODE_SHIFT = 27,  // two bits: PathForm
    HAS_ALBUMS = 1u << 29,
};

// How a path is kept: whole; a pooled folder followed by what the record already holds (the
// staging path: upload id, "/", key; the stored path: the relative path); a pooled folder and
// the last name.
enum class PathForm : std::uint32_t { whole = 0, folder_and_derived = 1, folder_and_name = 2 };

// Seven bits per byte, lowest first, with the high bit set while more follow. 300 becomes 0xAC
// 0x02, values below 128 take one byte, and a full 64-bit value takes ten.
void put_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// The length goes first, so a text may hold any bytes, zero included; an empty text is the single
// byte 0.
void put_text(std::string& out, std::string_view text) {
    put_varint(out, text.size());
    out.append(text);
}

void put_double(std::string& out, double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);  // NaN and infinities as they are
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
}

struct Reader {
    // Points into the packed record and carries no end, so it must start at a record made by
    // pack_with and take the fields in the order they were written.
    const unsigned char* at;

    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            const unsigned char byte = *at++;
            // Undoes put_varint: 0xAC gives 44, then 0x02 adds 2 << 7, together 300.
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return value;
        }
    }
    std::string_view text() {
        const auto length = static_cast<std::size_t>(varint());
        // A view into the record itself, valid only while the record lives.
        const std::string_view out(reinterpret_cast<const char*>(at), length);
        at += length;
        return out;
    }
    double real() {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(at[i]) << (8 * i);
        at += 8;
        return std::bit_cast<double>(bits);
    }
    std::uint32_t word() {
        // Built byte by byte, lowest first, so neither alignment nor the machine's byte order
        // matters.
        const std::uint32_t value = static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
                                    static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
        at += 4;
        return value;
    }
};

// --- digests ---

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case too: it must read back as it was written
}

bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (hex_value(c) < 0) return false;
    }
    return true;
}

// Needs a text that passed is_lower_hex_digest. Two digits make one byte, "a7" giving 10 * 16 + 7
// = 167, and no length is written because the flag already implies 32 bytes.
void put_digest(std::string& out, std::string_view hex) {
    for (std::size_t i = 0; i < 64; i += 2) out.push_back(static_cast<char>(hex_value(hex[i]) << 4 | hex_value(hex[i + 1])));
}

void read_digest(Reader& in, std::string& into) {
    static constexpr char digits[] = "0123456789abcdef";
    into.resize(64);
    for (std::size_t i = 0; i < 32; ++i) {
        into[2 * i] = digits[in.at[i] >> 4];
        into[2 * i + 1] = digits[in.at[i] & 0xf];
    }
    in.at += 32;
}

// --- times "YYYY-MM-DDTHH:MM:SSZ" ---

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down. January
    // of year 0000 needs this, as its March-based year is -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Five months from March on have 153 days, which the formula spreads as 31, 30, 31, 30, 31.
    // March starts at day 0 and January at day 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, through the same March-based years and eras.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last term matters on the era's final
    // day: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Months 0 to 9 are March to December; 10 and 11 are January and February, for which the next
    // line adds the year back.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Fills from the right and writes exactly `count` digits with leading zeros, so 7 in two digits is
// "07".
void write_digits(char* out, unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// Writes exactly 20 characters and no terminating zero, so the caller's buffer needs room for 20.
void format_time(std::int64_t seconds, char* out) {
    // Rounds down for times before 1970 so the second of the day is never negative: -1 gives day
    // -1 and second 86399, that is 1969-12-31T23:59:59Z.
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    const auto of_day = static_cast<unsigned>(seconds - days * 86400);
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    write_digits(out, static_cast<unsigned>(year), 4);
    out[4] = '-';
    write_digits(out + 5, month, 2);
    out[7] = '-';
    write_digits(out + 8, day, 2);
    out[10] = 'T';
    write_digits(out + 11, of_day / 3600, 2);
    out[13] = ':';
    write_digits(out + 14, of_day / 60 % 60, 2);
    out[16] = ':';
    write_digits(out + 17, of_day % 60, 2);
    out[19] = 'Z';
}

void format_time(std::int64_t seconds, std::string& into) {
    into.resize(20);
    format_time(seconds, into.data());
}

// The seconds of a time in that exact form, when writing them back gives the same text.
std::optional<std::int64_t> packed_time(std::string_view text) {
    // The length is checked first, since the later tests index fixed positions.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    // Gives -1 for anything but digits, which the range checks below reject; signs and spaces are
    // refused this way too.
    const auto number = [&](std::size_t from, std::size_t count) -> int {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const int year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    const int hour = number(11, 2);
    const int minute = number(14, 2);
    const int second = number(17, 2);
    // A day is only checked against 31 here, whatever the month. A leap second, written as 60, is
    // refused and stays a text.
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59) {
        return std::nullopt;
    }
    const std::int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                                 hour * 3600 + minute * 60 + second;
    char again[20];
    // Formatting again is the real test of the date: 2023-02-31 comes back as 2023-03-03, differs
    // from the input and is refused.
    format_time(seconds, again);
    if (std::string_view(again, 20) != text) return std::nullopt;  // 31 February and the like stay texts
    return seconds;
}

// Maps small numbers of either sign to small unsigned ones, 0, -1, 1, -2 to 0, 1, 2, 3. Without it
// a time before 1970 would take ten bytes as a varint.
std::uint64_t zigzag(std::int64_t value) {
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}
std::int64_t unzigzag(std::uint64_t value) {
    return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

// A time as its seconds (flag set) or as its text.
void put_time(std::string& out, std::uint32_t& flags, std::uint32_t flag, std::string_view text) {
    // The flag is set only together with the varint, because read_time has nothing else to tell
    // seconds from a text's length.
    if (const auto seconds = packed_time(text)) {
        flags |= flag;
        put_varint(out, zigzag(*seconds));
    } else {
        put_text(out, text);
    }
}

void read_time(Reader& in, bool packed, std::string& into) {
    if (packed) {
        format_time(unzigzag(in.varint()), into);
    } else {
        into.assign(in.text());
    }
}

// --- filling an existing record without giving up its storage ---

void assign(std::optional<std::string>& into, std::string_view text) {
    // Assigning into a string that is already there reuses its storage; emplacing would destroy it
    // first.
    if (into) {
        into->assign(text);
    } else {
        into.emplace(text);
    }
}

// Returns the string that is there, old content included, so the caller must overwrite it.
std::string& emplaced(std::optional<std::string>& into) {
    if (!into) into.emplace();
    return *into;
}

// Reserving the full length first means at most one allocation. Neither part may view `into`
// itself, which is overwritten before the second part is read.
void assign_joined(std::string& into, std::string_view first, std::string_view second) {
    into.reserve(first.size() + second.size());
    into.assign(first);
    into.append(second);
}

// --- paths ---

template <class Number>
void put_pooled(std::string& out, Number& number, std::string_view text) {
    // `number` is any callable that turns a text into its number, so one packing routine serves
    // both the pool and a caller's numbering.
    put_varint(out, number(text));
}

// The view points into the pool, not the record, and so outlives the record but not the pool.
std::string_view pooled(Reader& in, const TextPool& pool) { return pool.at(static_cast<std::uint32_t>(in.varint())); }

// A path kept as a folder and the text that follows it, when the path ends with that text.
template <class Number>
PathForm put_path(std::string& out, Number& pool, std::string_view path, std::string_view derived) {
    // With "/lib/2024/a.jpg" and the derived text "2024/a.jpg" only "/lib/" is pooled. An empty
    // derived text is ruled out because every path ends with it, which would put the whole path in
    // the pool.
    if (!derived.empty() && path.size() > derived.size() && path.ends_with(derived)) {
        put_pooled(out, pool, path.substr(0, path.size() - derived.size()));
        return PathForm::folder_and_derived;
    }
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
        // The slash stays with the folder, so reading back is a plain join: "/a" splits into "/"
        // and "a".
        put_pooled(out, pool, path.substr(0, slash + 1));
        put_text(out, path.substr(slash + 1));
        return PathForm::folder_and_name;
    }
    put_text(out, path);
    return PathForm::whole;
}

// `derived` must be the same text put_path was given, so the fields it comes from have to be read
// before this path.
void read_path(Reader& in, const TextPool& pool, PathForm form, std::string_view derived, std::string& into) {
    switch (form) {
        case PathForm::folder_and_derived: assign_joined(into, pooled(in, pool), derived); return;
        case PathForm::folder_and_name: {
            // Read in a statement of its own because both reads move the reader and the order in
            // which arguments are evaluated is not fixed.
            const std::string_view folder = pooled(in, pool);
            assign_joined(into, folder, in.text());
            return;
        }
        default: into.assign(in.text()); return;
    }
}

// The length of the staging folder when the path is that folder, the upload id, "/" and the key.
std::optional<std::size_t> staging_folder_length(std::string_view path, std::string_view upload_id,
                                                 std::string_view key) {
    // For "/s/u1/k" with upload id "u1" and key "k" the tail is 2 + 1 + 1 = 4 of 7 characters,
    // leaving a folder length of 3, "/s/".
    const std::size_t tail = upload_id.size() + 1 + key.size();
    // Besides asking for a folder that is not empty, this keeps the unsigned subtractions below
    // from wrapping.
    if (path.size() <= tail || !path.ends_with(key)) return std::nullopt;
    const std::size_t folder = path.size() - tail;
    if (path[path.size() - key.size() - 1] != '/' || path.substr(folder, upload_id.size()) != upload_id) {
        return std::nullopt;
    }
    return folder;
}

// Fields carry no tags, so the order of the writes below is the format. unpack_resource follows
// all of it, upload_field and unpack_status_and_staging_path its beginning; a moved or added field
// must be moved or added there too.
template <class Number>
PackedResource pack_with(std::string_view key, const NativeResource& r, Number& pool) {
    thread_local std::string out;  // reused: packing a library allocates only the records
    out.clear();
    put_text(out, key);
    const std::size_t flags_at = out.size();
    // Holds the place of the flags, which are known only once all fields are written; the bytes
    // are filled in at the end.
    out.append(4, '\0');
    std::uint32_t flags = 0;

    if (r.resource_id == key) {
        flags |= ID_IS_KEY;
    } else {
        put_text(out, r.resource_id);
    }
    // Only the length is kept: key "A1/photo" and asset id "A1" give 2. An empty asset id also
    // starts the key and is kept as length 0.
    if (key.starts_with(r.asset_id)) {
        flags |= ASSET_STARTS_KEY;
        put_varint(out, r.asset_id.size());
    } else {
        put_text(out, r.asset_id);
    }
    put_pooled(out, pool, r.upload_id);
    // The state and the staging path early, so a walk can look at them alone.
    put_pooled(out, pool, r.status);
    if (const auto folder = staging_folder_length(r.temp_path, r.upload_id, key)) {
        put_pooled(out, pool, std::string_view(r.temp_path).substr(0, *folder));
        flags |= static_cast<std::uint32_t>(PathForm::folder_and_derived) << TEMP_MODE_SHIFT;
    } else {
        // The empty derived text keeps put_path from returning folder_and_derived, which for this
        // path stands for the upload id and key and would be read back as such.
        const PathForm temp = put_path(out, pool, r.temp_path, "");
        flags |= static_cast<std::uint32_t>(temp) << TEMP_MODE_SHIFT;
    }
    put_pooled(out, pool, r.resource_type);
    put_text(out, r.filename);
    put_pooled(out, pool, r.media_type);
    put_varint(out, r.size);
    if (is_lower_hex_digest(r.sha256)) {
        flags |= DIGEST_BYTES;
        put_digest(out, r.sha256);
    } else {
        put_text(out, r.sha256);
    }
    if (r.captured_at) {
        flags |= HAS_CAPTURED_AT;
        put_time(out, flags, CAPTURED_AT_TIME, *r.captured_at);
    }
    if (r.location_latitude) {
        flags |= HAS_LATITUDE;
        put_double(out, *r.location_latitude);
    }
    if (r.location_longitude) {
        flags |= HAS_LONGITUDE;
        put_double(out, *r.location_longitude);
    }
    // An empty list writes nothing at all, not even a count.
    if (!r.album_titles.empty()) {
        flags |= HAS_ALBUMS;
        put_varint(out, r.album_titles.size());
        for (const std::string& title : r.album_titles) put_pooled(out, pool, title);
    }
    // The two booleans live in the flags alone and take no bytes among the fields.
    if (r.favorite) flags |= FAVORITE;
    if (r.hidden) flags |= HIDDEN;
    if (r.captured_year) {
        flags |= HAS_YEAR;
        put_pooled(out, pool, *r.captured_year);
    }
    if (r.captured_month) {
        flags |= HAS_MONTH;
        put_pooled(out, pool, *r.captured_month);
    }
    // Relies on the size having been written above; a resource received in full spends one bit
    // here.
    if (r.received_bytes == r.size) {
        flags |= RECEIVED_IS_SIZE;
    } else {
        put_varint(out, r.received_bytes);
    }
    // The relative path before the stored path, which may follow from it.
    if (r.storage_relative_path) {
        flags |= HAS_RELATIVE_PATH;
        const std::string_view relative = *r.storage_relative_path;
        // "2024/05/a.jpg" with the filename "a.jpg" pools "2024/05/". A relative path equal to the
        // filename is written as a text.
        if (!r.filename.empty() && relative.size() > r.filename.size() && relative.ends_with(r.filename)) {
            flags |= RELATIVE_IS_FOLDER_AND_NAME;
            put_pooled(out, pool, relative.substr(0, relative.size() - r.filename.size()));
        } else {
            put_text(out, relative);
        }
    }
    if (r.final_path) {
        flags |= HAS_FINAL_PATH;
        // Without a relative path the derived text is empty, which rules out the derived form. The
        // temporary string from value_or lives until put_path returns.
        const PathForm form = put_path(out, pool, *r.final_path, r.storage_relative_path.value_or(""));
        flags |= static_cast<std::uint32_t>(form) << FINAL_MODE_SHIFT;
    }
    if (r.storage_date_source) {
        flags |= HAS_DATE_SOURCE;
        put_pooled(out, pool, *r.storage_date_source);
    }
    if (r.error) {
        flags |= HAS_ERROR;
        put_text(out, *r.error);
    }
    if (r.started_at) {
        flags |= HAS_STARTED_AT;
        put_time(out, flags, STARTED_AT_TIME, *r.started_at);
    }
    if (r.last_saved_received_bytes == r.size) {
        flags |= SAVED_IS_SIZE;
    } else {
        put_varint(out, r.last_saved_received_bytes);
    }
    put_varint(out, r.last_saved_at_unix);
    if (r.speed_sample_received_bytes == r.size) {
        flags |= SAMPLED_IS_SIZE;
    } else {
        put_varint(out, r.speed_sample_received_bytes);
    }
    // The bound comes first so the product cannot wrap; otherwise a wrapped product could match by
    // chance.
    if (r.last_saved_at_unix <= UINT64_MAX / 1000 && r.speed_sample_at_unix_ms == r.last_saved_at_unix * 1000) {
        flags |= SAMPLE_MS_IS_SAVED_AT;
    } else {
        put_varint(out, r.speed_sample_at_unix_ms);
    }
    // Compares bits and not values, because -0.0 == 0.0 is true; a negative zero is written out
    // and keeps its sign.
    if (std::bit_cast<std::uint64_t>(r.bytes_per_second) == 0) {
        flags |= SPEED_IS_ZERO;
    } else {
        put_double(out, r.bytes_per_second);
    }
    // The start time must be present, since unpacking copies the update time from it.
    if (r.started_at && r.updated_at == *r.started_at) {
        flags |= UPDATED_IS_STARTED;
    } else {
        put_time(out, flags, UPDATED_AT_TIME, r.updated_at);
    }
    // Lowest byte first, as Reader::word expects.
    for (int i = 0; i < 4; ++i) out[flags_at + i] = static_cast<char>(flags >> (8 * i));

    std::string length;
    // The length counts what follows it and not itself: 200 bytes of fields get a two-byte prefix,
    // 202 bytes in all.
    put_varint(length, out.size());
    PackedResource packed(new unsigned char[length.size() + out.size()]);
    std::memcpy(packed.get(), length.data(), length.size());
    std::memcpy(packed.get() + length.size(), out.data(), out.size());
    return packed;
}

}  // namespace

// Texts new to the pool are added to it, so packing changes the pool.
PackedResource pack_resource(std::string_view key, const NativeResource& resource, TextPool& pool) {
    const auto number = [&pool](std::string_view text) { return pool.intern(text); };
    return pack_with(key, resource, number);
}

// The numbers must be those the texts have in the pool later used for unpacking.
PackedResource pack_resource(std::string_view key, const NativeResource& resource, const TextNumbering& number) {
    return pack_with(key, resource, number);
}

std::size_t packed_size(const unsigned char* packed) {
    Reader in{packed};
    const auto length = static_cast<std::size_t>(in.varint());
    // The bytes taken by the length prefix plus the length it gives, so the whole allocation.
    return static_cast<std::size_t>(in.at - packed) + length;
}

// The view points into the record and needs no pool.
std::string_view packed_key(const unsigned char* packed) {
    Reader in{packed};
    (void)in.varint();
    return in.text();
}

namespace {

// Past the key, the flags and the two ids, to the upload id's number.
Reader upload_field(const unsigned char* packed, std::string_view& key, std::uint32_t& flags) {
    Reader in{packed};
    (void)in.varint();
    key = in.text();
    // The flags must be known before going on, as they decide whether the resource id was written
    // at all and what form the asset id has.
    flags = in.word();
    if ((flags & ID_IS_KEY) == 0) (void)in.text();
    if ((flags & ASSET_STARTS_KEY) != 0) {
        (void)in.varint();
    } else {
        (void)in.text();
    }
    return in;
}

void read_staging_path(Reader& in, const TextPool& pool, std::uint32_t flags, std::string_view upload_id,
                       std::string_view key, std::string& into) {
    const auto form = static_cast<PathForm>(flags >> TEMP_MODE_SHIFT & 3);
    // The other two forms are the general ones of read_path; they never use the derived text, so
    // an empty one will do.
    if (form != PathForm::folder_and_derived) {
        read_path(in, pool, form, "", into);
        return;
    }
    const std::string_view folder = pooled(in, pool);
    into.reserve(folder.size() + upload_id.size() + 1 + key.size());
    into.assign(folder).append(upload_id).append("/").append(key);
}

}  // namespace

// The number can be compared with that from TextPool::number_of to pick out one upload's records
// without comparing texts.
std::uint32_t packed_upload_number(const unsigned char* packed) {
    std::string_view key;
    std::uint32_t flags = 0;
    Reader in = upload_field(packed, key, flags);
    return static_cast<std::uint32_t>(in.varint());
}

std::string_view unpack_status_and_staging_path(const unsigned char* packed, const TextPool& pool, std::string& temp_path) {
    std::string_view key;
    std::uint32_t flags = 0;
    Reader in = upload_field(packed, key, flags);
    // The upload id is needed even though it is not returned, because the staging path may be
    // built from it.
    const std::string_view upload_id = pooled(in, pool);
    const std::string_view status = pooled(in, pool);
    read_staging_path(in, pool, flags, upload_id, key, temp_path);
    return status;
}

// Each field that was packed is assigned or reset, so nothing of a record unpacked earlier into
// `r` remains. Several fields are built from ones read before them, so the order also matters
// within `r`.
void unpack_resource(const unsigned char* packed, const TextPool& pool, NativeResource& r) {
    Reader in{packed};
    (void)in.varint();
    const std::string_view key = in.text();
    const std::uint32_t flags = in.word();
    const auto has = [flags](std::uint32_t flag) { return (flags & flag) != 0; };

    if (has(ID_IS_KEY)) {
        r.resource_id.assign(key);
    } else {
        r.resource_id.assign(in.text());
    }
    if (has(ASSET_STARTS_KEY)) {
        r.asset_id.assign(key.substr(0, static_cast<std::size_t>(in.varint())));
    } else {
        r.asset_id.assign(in.text());
    }
    r.upload_id.assign(pooled(in, pool));
    r.status.assign(pooled(in, pool));
    // Uses r.upload_id, which has just been filled.
    read_staging_path(in, pool, flags, r.upload_id, key, r.temp_path);
    r.resource_type.assign(pooled(in, pool));
    r.filename.assign(in.text());
    r.media_type.assign(pooled(in, pool));
    r.size = in.varint();
    if (has(DIGEST_BYTES)) {
        read_digest(in, r.sha256);
    } else {
        r.sha256.assign(in.text());
    }
    if (has(HAS_CAPTURED_AT)) {
        read_time(in, has(CAPTURED_AT_TIME), emplaced(r.captured_at));
    } else {
        r.captured_at.reset();
    }
    // The read happens only when the flag is set; an absent value has no bytes to step over.
    r.location_latitude = has(HAS_LATITUDE) ? std::optional(in.real()) : std::nullopt;
    r.location_longitude = has(HAS_LONGITUDE) ? std::optional(in.real()) : std::nullopt;
    if (has(HAS_ALBUMS)) {
        // Resizing keeps the titles already there, so their storage is reused by the assignments
        // below.
        r.album_titles.resize(static_cast<std::size_t>(in.varint()));
        for (std::string& title : r.album_titles) title.assign(pooled(in, pool));
    } else {
        r.album_titles.clear();
    }
    r.favorite = has(FAVORITE);
    r.hidden = has(HIDDEN);
    if (has(HAS_YEAR)) {
        assign(r.captured_year, pooled(in, pool));
    } else {
        r.captured_year.reset();
    }
    if (has(HAS_MONTH)) {
        assign(r.captured_month, pooled(in, pool));
    } else {
        r.captured_month.reset();
    }
    r.received_bytes = has(RECEIVED_IS_SIZE) ? r.size : in.varint();
    if (has(HAS_RELATIVE_PATH)) {
        std::string& relative = emplaced(r.storage_relative_path);
        if (has(RELATIVE_IS_FOLDER_AND_NAME)) {
            // Needs the filename, read further up.
            assign_joined(relative, pooled(in, pool), r.filename);
        } else {
            relative.assign(in.text());
        }
    } else {
        r.storage_relative_path.reset();
    }
    if (has(HAS_FINAL_PATH)) {
        const auto form = static_cast<PathForm>(flags >> FINAL_MODE_SHIFT & 3);
        // Passes the relative path just restored, or an empty text when there is none, the same
        // choice as when packing.
        read_path(in, pool, form, r.storage_relative_path ? std::string_view(*r.storage_relative_path) : "",
                  emplaced(r.final_path));
    } else {
        r.final_path.reset();
    }
    if (has(HAS_DATE_SOURCE)) {
        assign(r.storage_date_source, pooled(in, pool));
    } else {
        r.storage_date_source.reset();
    }
    if (has(HAS_ERROR)) {
        assign(r.error, in.text());
    } else {
        r.error.reset();
    }
    if (has(HAS_STARTED_AT)) {
        read_time(in, has(STARTED_AT_TIME), emplaced(r.started_at));
    } else {
        r.started_at.reset();
    }
    r.last_saved_received_bytes = has(SAVED_IS_SIZE) ? r.size : in.varint();
    r.last_saved_at_unix = in.varint();
    r.speed_sample_received_bytes = has(SAMPLED_IS_SIZE) ? r.size : in.varint();
    // Cannot overflow, as packing sets the flag only after checking the range.
    r.speed_sample_at_unix_ms = has(SAMPLE_MS_IS_SAVED_AT) ? r.last_saved_at_unix * 1000 : in.varint();
    r.bytes_per_second = has(SPEED_IS_ZERO) ? 0.0 : in.real();
    if (has(UPDATED_IS_STARTED)) {
        // The start time is present here because the flag is set only for records that have one.
        r.updated_at.assign(*r.started_at);
    } else {
        read_time(in, has(UPDATED_AT_TIME), r.updated_at);
    }
}

}  // namespace kestrova::native_receiver
