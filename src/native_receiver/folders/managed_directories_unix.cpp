/*
 * Turns paths and name lists into open folder descriptors, reads folder identities and entries,
 * and decides which names are acceptable. open_absolute yields the descriptor of a granted folder,
 * and open_parent goes on from such a descriptor through open_child, one name at a time. The
 * low-level steps report plain errno numbers, which the outer functions translate into
 * DirectoryError. name_key links the two name checks: visible_component tests the key as well as
 * the text, and require_unused_name compares keys while it scans.
 */
#include "native_receiver/folders/managed_directories_unix.hpp"

#include <array>
#include <cerrno>
#include <utility>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "common/text.hpp"
#include "common/utf8.hpp"

#pragma push_macro("unix")
#undef unix

namespace kestrova::native_receiver::folders::unix {
namespace {

// An IoError without a system code becomes EINVAL, so the number handed on is never 0, which
// status_of uses for success.
int error_number(const IoError& error) { return error.os_code != 0 ? error.os_code : EINVAL; }

DirectoryError kind_of(const IoError& error) {
    // Our own refusals (a NUL byte in a name) carry no error number: Io.
    return error.os_code != 0 ? directory_error_from_errno(error.os_code) : DirectoryError::Io;
}

// statx reports major and minor apart. Expected devices are compared with this packed form, so
// directory_identity and open_child must both build it here.
std::uint64_t device_number(const struct statx& status) {
    return static_cast<std::uint64_t>(makedev(status.stx_dev_major, status.stx_dev_minor));
}

// statx of the open descriptor itself; the error number, or 0.
int status_of(int fd, unsigned mask, struct statx& status) {
    // With AT_EMPTY_PATH the empty name means the descriptor itself. No name is looked up again,
    // so a rename in the meantime cannot change which folder is described.
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, mask, &status) != 0) return errno;
    return 0;
}

// The bidirectional controls are refused because they can make a displayed name read differently
// from its stored order.
bool refused_character(UChar32 c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;
    switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
            return true;
        default:
            return false;
    }
}

// Expects the upper-cased key from name_key, since it compares with capitals only. "COM1" has four
// characters and a digit at index 3, so it is reserved; "COM10" has five and passes.
bool is_reserved_stem(std::string_view stem) {
    static constexpr std::array<std::string_view, 6> RESERVED{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (auto word : RESERVED) {
        if (stem == word) return true;
    }
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT"))) {
        return stem[3] >= '0' && stem[3] <= '9';
    }
    return false;
}

}  // namespace

// For "/a/b" this opens "/", then "a" relative to it, then "b" relative to "a". O_NOFOLLOW guards
// only the last component of an open, so each call must get a single component.
DirectoryResult<sys::Fd> open_absolute(const std::filesystem::path& path) {
    auto current = sys::open_at(AT_FDCWD, "/", OPEN_DIRECTORY_FLAGS);
    if (!current) return directory_fail(kind_of(current.error()));
    if (!path.is_absolute()) return directory_fail(DirectoryError::InvalidNameOrPath);
    for (const auto& component : path.relative_path()) {
        const auto& text = component.native();
        // Repeated or trailing separators leave empty components; they name the same folder.
        if (text.empty()) continue;
        // ".." is a real directory entry, not a link, so O_NOFOLLOW would not stop it from
        // climbing.
        if (text == "." || text == "..") return directory_fail(DirectoryError::InvalidNameOrPath);
        auto next = sys::open_at(current->get(), component, OPEN_DIRECTORY_FLAGS);
        if (!next) return directory_fail(kind_of(next.error()));
        *current = std::move(*next);
    }
    return std::move(*current);
}

std::expected<sys::Fd, int> open_child(int dir, std::string_view name, std::uint64_t expected_device) {
    // One plain component only: anything else would let the kernel walk further than one step.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::unexpected(EINVAL);
    }
    auto child = sys::open_at(dir, std::filesystem::path(std::string(name)), OPEN_DIRECTORY_FLAGS);
    if (!child) return std::unexpected(error_number(child.error()));
    struct statx status{};
    if (int error = status_of(child->get(), STATX_TYPE, status); error != 0) return std::unexpected(error);
    // The test is made on the folder already opened, so the folder checked is the one returned. A
    // file system mounted below the granted folder shows up here as another device.
    if (device_number(status) != expected_device) return std::unexpected(EXDEV);
    return std::move(*child);
}

DirectoryResult<sys::Fd> open_parent(int granted, const std::vector<std::string>& names,
                                     std::uint64_t expected_device) {
    if (names.size() > MAX_PARENT_NAMES) return directory_fail(DirectoryError::InvalidNameOrPath);
    for (const auto& name : names) {
        if (!visible_component(name)) return directory_fail(DirectoryError::InvalidNameOrPath);
    }
    // The walk replaces its current descriptor at every step, so it starts from a duplicate and
    // leaves the caller's `granted` open.
    const int copy = ::fcntl(granted, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return directory_fail(DirectoryError::Io);
    sys::Fd current(copy);
    for (const auto& name : names) {
        auto next = open_child(current.get(), name, expected_device);
        if (!next) return directory_fail(directory_error_from_errno(next.error()));
        current = std::move(*next);
    }
    return current;
}

DirectoryResult<DirectoryIdentity> directory_identity(int fd) {
    struct statx status{};
    if (status_of(fd, STATX_BASIC_STATS | STATX_BTIME, status) != 0) {
        return directory_fail(DirectoryError::Unavailable);
    }
    // Without a birth time a replaced folder could not be told from the original.
    if ((status.stx_mask & STATX_BTIME) == 0 || status.stx_btime.tv_sec < 0) {
        return directory_fail(DirectoryError::Unavailable);
    }
    // The seconds are 0 or more by now. Without the test above, -1 would be cast to
    // 18446744073709551615.
    return DirectoryIdentity{
        .device = device_number(status),
        .inode = status.stx_ino,
        .created_seconds = static_cast<std::uint64_t>(status.stx_btime.tv_sec),
        .created_nanos = status.stx_btime.tv_nsec,
    };
}

// The source is left with a null stream, so only one object closes it. The count moves along, so
// the entry limit still covers the whole scan.
DirectoryScan::DirectoryScan(DirectoryScan&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), entries_(other.entries_) {}

// Without the self-assignment test the stream would be closed and then kept, and the destructor
// would close it a second time.
DirectoryScan& DirectoryScan::operator=(DirectoryScan&& other) noexcept {
    if (this != &other) {
        if (stream_) ::closedir(stream_);
        stream_ = std::exchange(other.stream_, nullptr);
        entries_ = other.entries_;
    }
    return *this;
}

DirectoryScan::~DirectoryScan() {
    if (stream_) ::closedir(stream_);
}

// readdir returns null both at the end and on an error, and only errno tells them apart, so it is
// cleared before the call and copied right after. The end is not counted: a folder with exactly
// 8192 entries finishes normally. `name` is set only when the answer is true.
DirectoryResult<bool> DirectoryScan::next(std::string_view& name) {
    errno = 0;
    const dirent* entry = ::readdir(stream_);
    const int error = errno;
    if (entry == nullptr && error == 0) return false;
    if (++entries_ > MAX_SCAN_ENTRIES) return directory_fail(DirectoryError::LimitExceeded);
    if (entry == nullptr) return directory_fail(directory_error_from_errno(error));
    name = entry->d_name;
    return true;
}

// Opening "." gives a read position of its own. A duplicate of `dir` would share its position, and
// a second scan could start where the first one stopped.
DirectoryResult<DirectoryScan> scan(int dir) {
    auto folder = sys::open_at(dir, ".", OPEN_DIRECTORY_FLAGS);
    if (!folder) return directory_fail(kind_of(folder.error()));
    DIR* stream = ::fdopendir(folder->get());
    if (stream == nullptr) return directory_fail(directory_error_from_errno(errno));
    folder->release();  // the stream owns it now
    return DirectoryScan(stream);
}

// An entry "Photos" blocks the name "photos", as both have the key "PHOTOS". The answer holds only
// for the moment of the scan; an entry made later is not seen.
DirectoryResult<void> require_unused_name(int dir, std::string_view name) {
    const std::string key = name_key(name);
    auto entries = scan(dir);
    if (!entries) return directory_fail(entries.error());
    std::string_view entry;
    for (;;) {
        auto more = entries->next(entry);
        if (!more) return directory_fail(more.error());
        if (!*more) return {};
        // Conversion in name_key replaces broken bytes with U+FFFD, so different invalid names
        // could end up with the same key.
        if (!is_valid_utf8(entry)) continue;
        if (name_key(entry) == key) return directory_fail(DirectoryError::InUse);
    }
}

bool visible_component(std::string_view text) {
    // Tested first, which also keeps the length well inside the 32-bit sizes that ICU takes.
    if (text.size() > MAX_NAME_BYTES) return false;
    if (!visible_component_portable(text)) return false;
    // The key too, so a compatibility form of a refused character (a full-width asterisk) fails.
    const std::string key = name_key(text);
    if (!visible_component_portable(key)) return false;
    // The stem ends at the first full stop: "nul.tar.gz" has the key "NUL.TAR.GZ" and the stem
    // "NUL", so it is refused. Trimming the end catches "nul .txt" as well.
    std::string_view stem = key;
    if (auto stop = stem.find('.'); stop != std::string_view::npos) stem = stem.substr(0, stop);
    return !is_reserved_stem(trim_end(stem));
}

bool visible_component_portable(std::string_view text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    if (trim(text).size() != text.size()) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    // ICU indexes with 32-bit integers; a text whose length does not survive the cast is refused
    // instead of being read in part.
    if (static_cast<std::size_t>(length) != text.size()) return false;
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT moves `i` past the character itself, hence the loop without an increment, and
        // gives a negative value for an ill-formed sequence.
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || refused_character(c)) return false;
    }
    return true;
}

std::string name_key(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status) || nfkc == nullptr) return std::string(text);
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    value = nfkc->normalize(value, status);
    // The root locale keeps keys independent of the host's language; Turkish rules would turn "i"
    // into a dotted capital.
    value.toUpper(icu::Locale::getRoot());
    // Upper-casing can leave text that is no longer normalized, so it is normalized again. ICU
    // calls do nothing once `status` holds a failure, so one test afterwards covers both passes.
    value = nfkc->normalize(value, status);
    if (U_FAILURE(status)) return std::string(text);
    std::string key;
    value.toUTF8String(key);
    return key;
}

}  // namespace kestrova::native_receiver::folders::unix

#pragma pop_macro("unix")
