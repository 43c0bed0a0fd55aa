#pragma once
// A receiver core on a scratch backup folder with media files written by the test, and the
// means to run import passes over it directly or on a thread of its own.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "native_receiver/core/receiver_core.hpp"
#include "native_receiver/library/media_discovery.hpp"
#include "native_receiver/library/media_import_loop.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "native_receiver/store/sqlite.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver::library::testing {

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Rows of a query on the store, columns joined with "|".
inline std::vector<std::string> store_rows(const std::filesystem::path& root, std::string_view sql) {
    std::vector<std::string> rows;
    auto connection = sqlite::Connection::open(receiver_store_path(root));
    EXPECT_TRUE(connection) << connection.error();
    if (!connection) return rows;
    auto statement = connection->prepare(sql);
    EXPECT_TRUE(statement) << statement.error();
    if (!statement) return rows;
    for (;;) {
        auto row = statement->step();
        if (!row || !*row) break;
        std::string line;
        for (int i = 0; i < statement->column_count(); ++i) {
            if (i > 0) line += '|';
            line += statement->column_text(i);
        }
        rows.push_back(std::move(line));
    }
    return rows;
}

inline void run_store_sql(const std::filesystem::path& root, std::string_view sql) {
    auto connection = sqlite::Connection::open(receiver_store_path(root));
    ASSERT_TRUE(connection) << connection.error();
    auto done = connection->exec(sql);
    ASSERT_TRUE(done) << done.error();
}

// Waits (up to 20 s) until the condition holds; whether it did.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

class MediaImportTest : public ::testing::Test {
protected:
    void SetUp() override { load(); }

    void load() {
        core.reset();
        auto loaded = NativeReceiverCore::load_with_archive_rule(
            "https://127.0.0.1:7000", root(), receiver_metadata_folder(root()) / "tmp", "Desk", "Space",
            std::nullopt, "yyyy-mm");
        ASSERT_TRUE(loaded) << loaded.error();
        core = share_core(std::move(*loaded));
        signal = locked()->media_import_signal;
        auto saved = locked()->save();  // the store with its base row, as a running receiver has it
        ASSERT_TRUE(saved) << saved.error();
    }

    const std::filesystem::path& root() const { return folder.path(); }

    NativeReceiverCoreMutex::Guard locked() {
        auto held = core->lock();
        EXPECT_TRUE(held);
        return std::move(*held);
    }

    Status pass(const MediaDiscoveryHooks& hooks = {}) {
        std::filesystem::path backup_root;
        std::filesystem::path database_path;
        {
            auto held = locked();
            backup_root = held->backup_root;
            database_path = held->database_path;
        }
        return discover_existing_backup_media(core, backup_root, database_path, stop, *signal, hooks);
    }

    NativeMediaImportStatus status() { return locked()->media_import_status; }
    std::size_t resource_count() { return locked()->resources.size(); }

    kestrova::testing::ScratchFolder folder;
    SharedCore core;
    std::shared_ptr<NativeMediaImportSignal> signal;
    std::atomic<bool> stop{false};
};

}  // namespace kestrova::native_receiver::library::testing
