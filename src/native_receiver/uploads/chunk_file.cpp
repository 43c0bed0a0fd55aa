#include "native_receiver/uploads/chunk_file.hpp"

#include <cerrno>
#include <limits>

#include <fcntl.h>

#include "common/storage_error.hpp"
#include "native_receiver/core/staging_digest.hpp"

namespace kestrova::native_receiver::uploads {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto LARGEST_OFFSET = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Syncs the folder holding the path, so a staging file that was just created keeps its name
// through a crash once its first bytes are counted.
IoResult<void> sync_folder_of(const std::filesystem::path& path) {
    auto folder = sys::open(path.parent_path(), O_RDONLY | O_DIRECTORY);
    if (!folder) return io_fail(std::move(folder.error()));
    return sys::fsync(folder->get());
}

// Counts the time until it goes.
class BusyTime {
public:
    explicit BusyTime(Clock::duration& total) : total_(total), started_(Clock::now()) {}
    ~BusyTime() { total_ += Clock::now() - started_; }
    BusyTime(const BusyTime&) = delete;
    BusyTime& operator=(const BusyTime&) = delete;

private:
    Clock::duration& total_;
    Clock::time_point started_;
};

}  // namespace

HttpResult<ChunkFileWriter> ChunkFileWriter::open(ChunkWritePlan& plan) {
    if (auto made = sys::create_directories(plan.temp_path.parent_path(), 0777); !made) {
        return http_fail(storage_write_error("unable to create chunk directory", made.error()));
    }
    auto file = sys::open(plan.temp_path, O_RDWR | O_CREAT, 0666);
    if (!file) return http_fail(storage_write_error("unable to open chunk file", file.error()));
    if (plan.offset > LARGEST_OFFSET) {
        return http_fail(storage_write_error("unable to seek chunk file", IoError::from_errno(EINVAL)));
    }
    // The digest goes on only over the bytes it has seen: a first chunk starts it afresh, any
    // later one only while the file is as the last commit stamped it.
    if (plan.offset > 0 && plan.digest && (!plan.stamp || file_stamp_of(file->get()) != plan.stamp)) {
        plan.digest.reset();
    }
    plan.stamp.reset();
    return ChunkFileWriter(plan, std::move(*file));
}

HttpResult<void> ChunkFileWriter::write(std::string_view piece) {
    const BusyTime busy(busy_);
    const auto at = static_cast<off_t>(plan_->offset + written_);
    if (auto written = sys::pwrite_all(file_.get(), piece.data(), piece.size(), at); !written) {
        return http_fail(storage_write_error("unable to write chunk", written.error()));
    }
    written_ += piece.size();
    // Only a hint to start the writeback now; the sync decides durability.
    if (!piece.empty()) (void)::sync_file_range(file_.get(), at, static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
    return {};
}

HttpResult<void> ChunkFileWriter::sync() {
    const BusyTime busy(busy_);
    if (auto synced = sys::fsync(file_.get()); !synced) {
        return http_fail(storage_write_error("unable to sync chunk", synced.error()));
    }
    if (plan_->offset == 0) {
        if (auto synced = sync_folder_of(plan_->temp_path); !synced) {
            return http_fail(storage_write_error("unable to sync chunk", synced.error()));
        }
    }
    plan_->stamp = file_stamp_of(file_.get());
    if (!plan_->stamp) plan_->digest.reset();
    return {};
}

}  // namespace kestrova::native_receiver::uploads
