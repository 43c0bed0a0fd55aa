#pragma once
// The system calls of every durable writer (file replacement, folder syncs, settings, staging),
// with one seam under them so a test can fail the Nth open, write, sync, rename, mkdir or
// unlink with an errno of its choice and check that nothing committed is lost.
//
// Unarmed, the seam costs one relaxed atomic load per call. A test arms it with a FaultScope:
//
//     sys::FaultScope fail_sync(sys::Op::sync, 1, EIO);   // the first fsync while it lives
//     EXPECT_FALSE(write_atomic(path, "new"));
//
// Counting: each wrapper call is one operation of its kind, whatever the kernel does inside
// (write_all and pwrite_all count once however many write(2) calls they need); create_directories
// counts each mkdir it tries, so a folder whose parent was missing counts twice. Calls on every
// thread count from the moment the scope is armed. Scopes may be nested or overlap; each counts
// on its own. Paths containing a NUL byte are refused with InvalidInput before any system call.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/io_error.hpp"

namespace kestrova::sys {

enum class Op : uint8_t { open, write, sync, rename, mkdir, unlink };

// Arms one fault for its lifetime. The nth call (1-based) of `op` fails with `error` as errno;
// for Op::write an error of 0 makes that write accept zero bytes instead (a full device that
// reports no error). With `sticky`, every call from the nth on fails.
class FaultScope {
public:
    FaultScope(Op op, uint64_t nth, int error, bool sticky = false);
    ~FaultScope();
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;

    uint64_t calls() const;  // calls of `op` seen so far, failed ones included
    bool fired() const;      // whether a call has been failed

    struct Plan;

private:
    Plan* plan_;
};

// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset();
    IoResult<void> close();  // reports the close error; the descriptor is gone either way

private:
    int fd_ = -1;
};

// open(2) / openat(2); O_CLOEXEC is always added.
IoResult<Fd> open(const std::filesystem::path& path, int flags, mode_t mode = 0);
IoResult<Fd> open_at(int dir_fd, const std::filesystem::path& path, int flags, mode_t mode = 0);

// Writes every byte, repeating writes cut short or interrupted by a signal. A write that
// accepts zero bytes fails with WriteZero "failed to write whole buffer".
IoResult<void> write_all(int fd, const void* data, size_t size);
inline IoResult<void> write_all(int fd, std::string_view bytes) {
    return write_all(fd, bytes.data(), bytes.size());
}
IoResult<void> pwrite_all(int fd, const void* data, size_t size, off_t offset);

// The full sync of a file or folder (fsync, repeated when interrupted).
IoResult<void> fsync(int fd);

// rename(2) / renameat2(2); flags as renameat2 takes them (RENAME_NOREPLACE, …).
IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
IoResult<void> rename_at(int from_dir, const std::filesystem::path& from, int to_dir,
                         const std::filesystem::path& to, unsigned flags = 0);

IoResult<void> mkdir(const std::filesystem::path& path, mode_t mode);
IoResult<void> mkdir_at(int dir_fd, const std::filesystem::path& path, mode_t mode);
// The folder and every missing ancestor; an existing folder is success.
IoResult<void> create_directories(const std::filesystem::path& path, mode_t mode);
// The same for a folder only its owner may enter: made 0700 when this call makes it (missing
// ancestors 0777, both before the umask); an existing folder keeps its mode.
IoResult<void> create_private_directory(const std::filesystem::path& path);

// unlink(2) / unlinkat(2); AT_REMOVEDIR removes an empty folder.
IoResult<void> unlink(const std::filesystem::path& path);
IoResult<void> unlink_at(int dir_fd, const std::filesystem::path& path, int flags = 0);

// The whole file (links followed unless `open_flags` holds O_NOFOLLOW), read with EINTR retried;
// reads are not a faultable operation. A path with a NUL byte is refused with InvalidInput.
IoResult<std::string> read_file(const std::filesystem::path& path, int open_flags = 0);
// The same for a text file: content that is not UTF-8 is InvalidData.
IoResult<std::string> read_text_file(const std::filesystem::path& path);

// The refusal of a path with a NUL byte, shared with other path-taking calls of ours.
IoError nul_in_path_error();
bool has_nul(const std::filesystem::path& path);

}  // namespace kestrova::sys
