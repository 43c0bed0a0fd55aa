// A change of several records whose save fails: memory, the store and both device files go
// back to exactly what they were, and the reported text says what failed.

#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "native_receiver/core/core_fixtures.hpp"
#include "native_receiver/store/sqlite_fault_seam.hpp"

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using kestrova::testing::ScratchFolder;
namespace fs = std::filesystem;

// What is on disk, byte for byte; "(none)" for a missing file.
struct Disk {
    std::string document;
    std::string devices_json;
    std::string device_infos_md;
    bool operator==(const Disk&) const = default;
};

std::string bytes_or_none(const fs::path& path) { return fs::exists(path) ? file_bytes(path) : "(none)"; }

Disk disk_of(const fs::path& root) {
    return {stored_document(root), bytes_or_none(root / ".kestrova/devices.json"),
            bytes_or_none(root / ".kestrova/DeviceInfos.md")};
}

// The change a pairing makes: a device, its token, a code, and the ledger rebuilt.
void pair_a_phone(NativeReceiverCore& core) {
    core.devices.emplace("phone-2", device("phone-2"));
    core.token_hashes.emplace("hash-2", "phone-2");
    core.uploads.emplace("upload-2", upload("upload-2", "phone-2"));
    core.resources.insert_or_assign("r9", resource("r9", "upload-2"));
    core.pairing_failures_by_source.clear();
    core.set_new_pairing_code("654321");
    core.rebuild_status_ledger();
}

class SaveRollback : public ::testing::Test {
protected:
    void SetUp() override {
        sqlite::route_sqlite_io_through_fault_seam();
        auto document = phone_document();
        document.resources.insert_or_assign("r1", resource("r1"));
        store_document(scratch.path(), document);
        auto loaded = load_core(scratch.path());
        ASSERT_TRUE(loaded) << loaded.error();
        core.emplace(std::move(*loaded));
        core->pairing_failures_by_source = {{"10.0.0.9", 2}};
    }

    ScratchFolder scratch;
    std::optional<NativeReceiverCore> core;
};

TEST_F(SaveRollback, EveryFailingWriteSyncOrRenameOfTheSaveIsRolledBack) {
    const NativeReceiverRollbackState memory_before = core->mutation_snapshot();
    const Disk disk_before = disk_of(scratch.path());
    int rolled_back = 0;
    for (const auto op : {sys::Op::write, sys::Op::sync, sys::Op::rename}) {
        for (std::uint64_t nth = 1;; ++nth) {
            SCOPED_TRACE(::testing::Message() << static_cast<int>(op) << " #" << nth);
            auto disk = core->persistence_snapshot();
            ASSERT_TRUE(disk) << disk.error();
            auto snapshot = core->mutation_snapshot();
            pair_a_phone(*core);
            Status saved;
            bool fired = false;
            {
                sys::FaultScope fault(op, nth, EIO);
                saved = core->save();
                fired = fault.fired();
            }
            if (saved) {
                // Past the last write of the save (or a fault it rides out): start over.
                ASSERT_TRUE(!fired || op != sys::Op::rename);
                core->restore_failed_mutation(std::move(snapshot), std::move(*disk), "undo");
                ASSERT_EQ(disk_of(scratch.path()), disk_before);
                if (!fired) break;
                continue;
            }
            const std::string reported = core->restore_failed_mutation(std::move(snapshot), std::move(*disk), saved.error());
            ++rolled_back;
            EXPECT_EQ(reported, saved.error());
            EXPECT_TRUE(core->mutation_snapshot() == memory_before);
            EXPECT_EQ(disk_of(scratch.path()), disk_before);
            EXPECT_FALSE(fs::exists(scratch / ".kestrova/devices.tmp"));
            EXPECT_FALSE(fs::exists(scratch / ".kestrova/DeviceInfos.tmp"));
        }
    }
    EXPECT_GE(rolled_back, 4);

    // The texts of the two device files' replacement.
    auto disk = core->persistence_snapshot();
    auto snapshot = core->mutation_snapshot();
    pair_a_phone(*core);
    Status saved;
    {
        sys::FaultScope fault(sys::Op::rename, 2, EIO);
        saved = core->save();
    }
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), fmt::format("unable to store {}: Input/output error (os error 5)",
                                         (scratch / ".kestrova/DeviceInfos.md").string()));
    core->restore_failed_mutation(std::move(snapshot), std::move(*disk), saved.error());
    EXPECT_EQ(disk_of(scratch.path()), disk_before);

    // After the rollback the next save stores the change whole.
    pair_a_phone(*core);
    ASSERT_TRUE(core->save());
    const auto rows = resource_rows(scratch.path());
    core->forget_persisted_rows();
    ASSERT_TRUE(core->save());
    EXPECT_EQ(resource_rows(scratch.path()), rows);
    EXPECT_EQ(rows.size(), 2u);
}

TEST_F(SaveRollback, ChangeOnAStoreWithoutBaseRowRemovesTheStoreAndNewDeviceFiles) {
    ScratchFolder fresh_folder;
    auto fresh = load_core(fresh_folder.path());
    ASSERT_TRUE(fresh) << fresh.error();
    const auto metadata = fresh_folder / ".kestrova";
    // What a store without a base row looks like: its folder, and the files loading wrote gone.
    for (const char* name : {"index.sqlite3", "index.sqlite3-wal", "index.sqlite3-shm", "devices.json",
                             "DeviceInfos.md"}) {
        fs::remove(metadata / name);
    }

    auto disk = fresh->persistence_snapshot();  // leaves an empty store file
    ASSERT_TRUE(disk) << disk.error();
    EXPECT_FALSE(disk->database_payload);
    EXPECT_FALSE(disk->devices_json);
    auto snapshot = fresh->mutation_snapshot();
    pair_a_phone(*fresh);
    Status saved;
    {
        sys::FaultScope fault(sys::Op::rename, 2, EIO);  // DeviceInfos.md: store and devices.json are written
        saved = fresh->save();
    }
    ASSERT_FALSE(saved);
    ASSERT_TRUE(fs::exists(metadata / "devices.json"));
    EXPECT_EQ(fresh->restore_failed_mutation(std::move(snapshot), std::move(*disk), saved.error()), saved.error());
    for (const char* name : {"index.sqlite3", "index.sqlite3-wal", "index.sqlite3-shm", "devices.json", "devices.tmp",
                             "DeviceInfos.md", "DeviceInfos.tmp"}) {
        EXPECT_FALSE(fs::exists(metadata / name)) << name;
    }
    EXPECT_TRUE(fresh->devices.empty());
    // The store is gone, and the core knows it: the next save writes everything.
    pair_a_phone(*fresh);
    ASSERT_TRUE(fresh->save());
    EXPECT_EQ(resource_rows(fresh_folder.path()).size(), 1u);
}

TEST_F(SaveRollback, FailuresOfTheRollbackItselfAreNamedInOrderAfterTheSaveError) {
    NativeReceiverRollbackState memory_before = core->mutation_snapshot();
    auto disk = core->persistence_snapshot();
    ASSERT_TRUE(disk) << disk.error();
    auto snapshot = core->mutation_snapshot();
    pair_a_phone(*core);
    sys::FaultScope full_disk(sys::Op::write, 1, ENOSPC, true);
    auto saved = core->save();
    ASSERT_FALSE(saved);
    const std::string reported = core->restore_failed_mutation(std::move(snapshot), std::move(*disk), saved.error());

    const std::string prefix = saved.error() + "; receiver persistence rollback also failed: database restore failed: ";
    ASSERT_TRUE(reported.starts_with(prefix)) << reported;
    const auto devices_at = reported.find("; devices.json restore failed: ");
    const auto infos_at = reported.find("; DeviceInfos.md restore failed: ");
    EXPECT_NE(devices_at, std::string::npos) << reported;
    EXPECT_NE(infos_at, std::string::npos) << reported;  // still attempted
    EXPECT_LT(devices_at, infos_at);
    EXPECT_FALSE(core->persisted_rows.known);  // the store may hold either state
    memory_before.persisted_rows.forget();
    EXPECT_TRUE(core->mutation_snapshot() == memory_before);  // the rest of memory always goes back
}

// The invitation window is not part of what rolls back: a change that failed to save leaves it
// as the change set it.
TEST_F(SaveRollback, FieldsOutsideTheRolledBackStateStayAsTheChangeLeftThem) {
    const NativeReceiverRollbackState memory_before = core->mutation_snapshot();
    auto disk = core->persistence_snapshot();
    ASSERT_TRUE(disk) << disk.error();
    auto snapshot = core->mutation_snapshot();
    pair_a_phone(*core);
    core->pairing_invitation_expires_at = 1234;
    Status saved;
    {
        sys::FaultScope fault(sys::Op::rename, 1, EIO);
        saved = core->save();
    }
    ASSERT_FALSE(saved);
    core->restore_failed_mutation(std::move(snapshot), std::move(*disk), saved.error());
    EXPECT_TRUE(core->mutation_snapshot() == memory_before);
    EXPECT_EQ(core->pairing_invitation_expires_at, 1234u);
}

TEST_F(SaveRollback, PersistenceSnapshotFailsWhenADeviceFileCannotBeRead) {
    fs::remove(scratch / ".kestrova/devices.json");
    fs::create_directory(scratch / ".kestrova/devices.json");
    auto disk = core->persistence_snapshot();
    ASSERT_FALSE(disk);
    EXPECT_EQ(disk.error(), fmt::format("unable to read {}: Is a directory (os error 21)",
                                        (scratch / ".kestrova/devices.json").string()));
}

}  // namespace
}  // namespace kestrova::native_receiver
