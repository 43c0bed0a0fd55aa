#include "native_receiver/core/staging_digest.hpp"

#include "common/fault_injection.hpp"

namespace kestrova::native_receiver {

FileStamp file_stamp(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::optional<FileStamp> file_stamp_of(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return file_stamp(st);
}

std::optional<FileStamp> file_stamp_at(const std::filesystem::path& path) {
    struct stat st;
    if (sys::has_nul(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return file_stamp(st);
}

}  // namespace kestrova::native_receiver
