#pragma once
// The SHA-256 of a staging file's bytes as its chunks were committed, kept in memory beside the
// resource so that the finish need not read the whole file again. It counts only while the file
// is still exactly as the last committed chunk left it: the file's stamp (device, inode, size
// and modification time) taken after that chunk's sync must still be the file's own, or the
// finish reads the file as before. Nothing of it is persisted: after a restart the first finish
// reads the file.

#include <cstdint>
#include <filesystem>
#include <optional>

#include <sys/stat.h>

#include "common/digest.hpp"

namespace kestrova::native_receiver {

// What tells one state of a file from another without reading it.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_secs = 0;
    std::int64_t modified_nanos = 0;

    bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp(const struct stat& st);
// Of an open file or of a path (links followed); none when it cannot be read.
std::optional<FileStamp> file_stamp_of(int fd);
std::optional<FileStamp> file_stamp_at(const std::filesystem::path& path);

struct StagingDigest {
    std::filesystem::path temp_path;  // the staging file it was computed over
    std::uint64_t bytes = 0;          // the committed count it covers, from byte 0
    Sha256 digest;
    FileStamp stamp;  // the file after the chunk that brought the count to `bytes`
};

}  // namespace kestrova::native_receiver
