/*
 * Wraps POSIX file calls so that failures come back as IoError values and chosen calls can be made
 * to fail while a FaultScope lives. The wrappers that take a path first refuse a NUL byte; the
 * injectable operations then consult the live plans, and the system call comes last. The plain
 * forms forward to the _at forms with the current directory, so a call is counted once. Plans sit
 * in one process-wide list under a mutex, which calls skip while no scope is armed. read_file and
 * read_text_file consult no plan.
 */
#include "common/fault_injection.hpp"

#include "common/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrova::sys {

// One scope's rule and its tally. The scope owns it, the global list merely points to it, and the
// counters are touched under plans_mutex.
struct FaultScope::Plan {
    Op op;
    uint64_t nth;
    int error;
    bool sticky;
    uint64_t calls = 0;
    bool fired = false;
};

namespace {

// The number of live scopes: the only thing an unarmed call looks at.
std::atomic<int> armed_scopes{0};
std::mutex plans_mutex;
std::vector<FaultScope::Plan*> plans;

// Counts the call in every plan for `op` and gives the errno to fail it with, if any.
std::optional<int> take_fault(Op op) {
    std::lock_guard lock(plans_mutex);
    std::optional<int> result;
    for (auto* plan : plans) {
        if (plan->op != op) continue;
        ++plan->calls;
        // Calls count from 1. With nth 3, a plain plan fails the third call alone, while a sticky
        // one fails the third and all later ones.
        const bool hit = plan->sticky ? plan->calls >= plan->nth : plan->calls == plan->nth;
        // When several plans hit on the same call, the earliest in the list supplies the error and
        // is marked as fired; the others still count the call.
        if (hit && !result) {
            plan->fired = true;
            result = plan->error;
        }
    }
    return result;
}

inline std::optional<int> injected(Op op) {
    // Relaxed order is enough because the counter guards no data: the plans themselves are read
    // under the mutex.
    if (armed_scopes.load(std::memory_order_relaxed) == 0) [[likely]] return std::nullopt;
    return take_fault(op);
}

IoError write_zero_error() {
    return IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer");
}

}  // namespace

FaultScope::FaultScope(Op op, uint64_t nth, int error, bool sticky)
    : plan_(new Plan{op, nth, error, sticky}) {
    std::lock_guard lock(plans_mutex);
    plans.push_back(plan_);
    armed_scopes.fetch_add(1, std::memory_order_relaxed);
}

FaultScope::~FaultScope() {
    {
        // The plan leaves the list under the lock before it is deleted, so a call on another
        // thread cannot reach freed memory.
        std::lock_guard lock(plans_mutex);
        plans.erase(std::remove(plans.begin(), plans.end(), plan_), plans.end());
        armed_scopes.fetch_sub(1, std::memory_order_relaxed);
    }
    delete plan_;
}

uint64_t FaultScope::calls() const {
    std::lock_guard lock(plans_mutex);
    return plan_->calls;
}

bool FaultScope::fired() const {
    std::lock_guard lock(plans_mutex);
    return plan_->fired;
}

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test, assigning an object to itself would close its descriptor and leave it
    // holding -1.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

IoResult<void> Fd::close() {
    // Ownership is given up before the close, so the number is not kept even on an error; by then
    // another thread may have been given it.
    const int fd = release();
    // Linux releases the descriptor even when close reports an error: never retry it.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return io_fail(IoError::last_os_error());
    return {};
}

IoError nul_in_path_error() {
    return IoError::custom(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
}

// The system calls stop at the first NUL and would act on a shorter, different path.
bool has_nul(const std::filesystem::path& path) {
    return path.native().find('\0') != std::string::npos;
}

IoResult<Fd> open(const std::filesystem::path& path, int flags, mode_t mode) {
    return open_at(AT_FDCWD, path, flags, mode);
}

IoResult<Fd> open_at(int dir_fd, const std::filesystem::path& path, int flags, mode_t mode) {
    if (has_nul(path)) return io_fail(nul_in_path_error());
    if (auto error = injected(Op::open)) return io_fail(IoError::from_errno(*error));
    int fd;
    do {
        fd = ::openat(dir_fd, path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io_fail(IoError::last_os_error());
    return Fd(fd);
}

namespace {

// Repeats write_once until all bytes are taken, since one call may accept fewer. The third
// argument is the count already written, which positioned writes need for their offset.
template <class WriteOnce>
IoResult<void> write_loop(const void* data, size_t size, WriteOnce write_once) {
    // Asked once per whole buffer and before any byte goes out, so an injected failure leaves the
    // file untouched and partial writes don't disturb the count. Error 0 stands for a write that
    // accepts nothing.
    if (auto error = injected(Op::write)) {
        if (*error == 0) return io_fail(write_zero_error());
        return io_fail(IoError::from_errno(*error));
    }
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write_once(bytes + done, size - done, done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_fail(IoError::last_os_error());
        }
        // Going on after a zero-byte write could loop forever.
        if (n == 0) return io_fail(write_zero_error());
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

IoResult<void> write_all(int fd, const void* data, size_t size) {
    return write_loop(data, size, [fd](const char* p, size_t n, size_t) { return ::write(fd, p, n); });
}

IoResult<void> pwrite_all(int fd, const void* data, size_t size, off_t offset) {
    return write_loop(data, size, [fd, offset](const char* p, size_t n, size_t done) {
        // The offset moves along with the progress: after 4096 bytes at offset 100 the next piece
        // goes to 4196.
        return ::pwrite(fd, p, n, offset + static_cast<off_t>(done));
    });
}

IoResult<void> fsync(int fd) {
    if (auto error = injected(Op::sync)) return io_fail(IoError::from_errno(*error));
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return io_fail(IoError::last_os_error());
    }
    return {};
}

IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    return rename_at(AT_FDCWD, from, AT_FDCWD, to, 0);
}

IoResult<void> rename_at(int from_dir, const std::filesystem::path& from, int to_dir,
                         const std::filesystem::path& to, unsigned flags) {
    if (has_nul(from) || has_nul(to)) return io_fail(nul_in_path_error());
    if (auto error = injected(Op::rename)) return io_fail(IoError::from_errno(*error));
    // With flags 0 an existing target is replaced in one step; both names must lie on the same
    // mounted file system.
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags) != 0) {
        return io_fail(IoError::last_os_error());
    }
    return {};
}

IoResult<void> mkdir(const std::filesystem::path& path, mode_t mode) {
    return mkdir_at(AT_FDCWD, path, mode);
}

IoResult<void> mkdir_at(int dir_fd, const std::filesystem::path& path, mode_t mode) {
    if (has_nul(path)) return io_fail(nul_in_path_error());
    if (auto error = injected(Op::mkdir)) return io_fail(IoError::from_errno(*error));
    if (::mkdirat(dir_fd, path.c_str(), mode) != 0) return io_fail(IoError::last_os_error());
    return {};
}

namespace {

bool is_folder(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path that ends in a separator has its own folder name as parent, so go up from the
// name-bearing form.
std::filesystem::path parent_folder_of(const std::filesystem::path& path) {
    // "a/b/" has no file name, so its parent_path is "a/b" and one more step gives "a"; "a/b"
    // gives "a" directly.
    return path.has_filename() ? path.parent_path() : path.parent_path().parent_path();
}

}  // namespace

// Tries the full path first and climbs only on ENOENT. With "a" and "a/b" both missing, mkdir runs
// for "a/b", "a" and "a/b" again, which a mkdir plan counts as three calls.
IoResult<void> create_directories(const std::filesystem::path& path, mode_t mode) {
    if (path.empty()) return {};
    if (has_nul(path)) return io_fail(nul_in_path_error());
    if (is_folder(path)) return {};
    auto made = mkdir(path, mode);
    if (made) return {};
    if (made.error().os_code == ENOENT) {
        // A missing ancestor: make it first.
        auto parent = parent_folder_of(path);
        // The root is its own parent; the test ends the climb there. A bare relative name has an
        // empty parent, which counts as present.
        if (parent != path) {
            if (auto up = create_directories(parent, mode); !up) return up;
        }
        made = mkdir(path, mode);
        if (made) return {};
    }
    // Another writer may have made it meanwhile.
    if (made.error().os_code == EEXIST && is_folder(path)) return {};
    return made;
}

IoResult<void> create_private_directory(const std::filesystem::path& path) {
    if (path.empty()) return {};
    if (has_nul(path)) return io_fail(nul_in_path_error());
    if (is_folder(path)) return {};
    if (auto parent = parent_folder_of(path); !parent.empty() && parent != path) {
        // Just the last folder is private: missing ancestors get the ordinary mode, narrowed by
        // the umask.
        if (auto up = create_directories(parent, 0777); !up) return up;
    }
    auto made = mkdir(path, 0700);
    if (made || (made.error().os_code == EEXIST && is_folder(path))) return {};
    return made;
}

IoResult<void> unlink(const std::filesystem::path& path) {
    return unlink_at(AT_FDCWD, path, 0);
}

IoResult<void> unlink_at(int dir_fd, const std::filesystem::path& path, int flags) {
    if (has_nul(path)) return io_fail(nul_in_path_error());
    if (auto error = injected(Op::unlink)) return io_fail(IoError::from_errno(*error));
    // The flags decide what may be removed: 0 takes a file or link, AT_REMOVEDIR an empty
    // directory.
    if (::unlinkat(dir_fd, path.c_str(), flags) != 0) return io_fail(IoError::last_os_error());
    return {};
}

IoResult<std::string> read_file(const std::filesystem::path& path, int open_flags) {
    if (has_nul(path)) return io_fail(nul_in_path_error());
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | open_flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io_fail(IoError::last_os_error());
    Fd file(fd);
    std::string content;
    struct stat st;
    // The size is a hint that saves reallocations. Reading goes on to the real end, so files that
    // report size 0, as many under /proc do, or that grow meanwhile are still read.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_fail(IoError::last_os_error());
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    return content;
}

IoResult<std::string> read_text_file(const std::filesystem::path& path) {
    auto content = read_file(path);
    // The check needs the whole content, as a character may span two reads; a read error passes
    // through unchanged.
    if (content && !is_valid_utf8(*content)) {
        return io_fail(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    }
    return content;
}

}  // namespace kestrova::sys
