// The pieces of the log export: its sources, its proposed name, the checks on a destination the
// user chose, the header, and a file that is replaced whole or not at all.

#include "diagnostics/log_export.hpp"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/fault_injection.hpp"
#include "support/scratch_folder.hpp"
#include "support/text_files.hpp"

namespace kestrova::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::write_text_file;
using testing::read_text_file;
using Paths = std::vector<fs::path>;

TEST(LogExport, NamesAndSources) {
    EXPECT_EQ(log_export_stamp("2025-01-02T03:04:05Z"), "2025-01-02_03-04-05");
    EXPECT_EQ(log_export_stamp("2025-01-02T03:04:05.250Z"), "2025-01-02_03-04-05-250");
    EXPECT_EQ(proposed_log_export_file_name("2025-01-02T03:04:05Z"), "Kestrova-complete-logs-2025-01-02_03-04-05.txt");

    testing::ScratchFolder scratch;
    const fs::path logs = scratch / "space/.kestrova/logs";
    for (const char* name : {"receiver.log", "network-performance.log", "receiver-migrated-1.log", "notes.LOG",
                             "receiver.log.last-maintenance", "export.txt"}) {
        write_text_file(logs / name, "x\n");
    }
    fs::create_directories(logs / "folder.log");
    fs::create_symlink(logs / "receiver.log", logs / "linked.log");
    fs::create_symlink(scratch / "missing", logs / "dangling.log");
    const std::string folder = (scratch / "space").string();
    EXPECT_EQ(backup_space_log_export_paths(folder),
              (Paths{logs / "linked.log", logs / "network-performance.log", logs / "receiver-migrated-1.log",
                     logs / "receiver.log"}));
    EXPECT_EQ(backup_space_log_export_paths((scratch / "none").string()),
              Paths{scratch / "none/.kestrova/logs/receiver.log"});
    EXPECT_EQ(existing_log_source_count({logs / "receiver.log", logs / "dangling.log", scratch / "nothing.log"}), 1u);

    EXPECT_EQ(with_log_export_extension("/tmp/support"), fs::path("/tmp/support.txt"));
    EXPECT_EQ(with_log_export_extension("/tmp/support.log"), fs::path("/tmp/support.log"));
    EXPECT_EQ(with_log_export_extension("/tmp/.profile"), fs::path("/tmp/.profile.txt"));
}

TEST(LogExport, DestinationsTheUserMayNotChoose) {
    testing::ScratchFolder scratch;
    const fs::path logs = scratch / "space/.kestrova/logs";
    write_text_file(logs / "receiver.log", "x\n");
    write_text_file(scratch / "plain.txt", "x");
    fs::create_symlink(scratch / "plain.txt", scratch / "link.txt");
    fs::create_directory_symlink(logs, scratch / "logs-link");
    fs::create_directories(scratch / "folder.txt");
    write_text_file(scratch / "file", "x");
    write_text_file(scratch / "shared.log", "x\n");
    const Paths sources = {logs / "receiver.log", logs / "missing.log", scratch / "shared.log"};

    const std::vector<std::pair<fs::path, std::string>> cases = {
        {"relative.txt", "selected log export path must be absolute"},
        {scratch / "dir/", "selected log export path has no file name"},
        {scratch / "link.txt", "selected log export file cannot be a symbolic link"},
        {scratch / "folder.txt", "selected log export path is not a file"},
        {scratch / "missing/out.txt", "unable to access selected log export folder: No such file or directory (os error 2)"},
        {scratch / "file/out.txt", "selected log export folder is not a directory"},
        {scratch / "shared.log", std::string(LOG_EXPORT_IS_ACTIVE_LOG)},
        {logs / "receiver.log", std::string(LOG_EXPORT_IS_ACTIVE_LOG)},
        {scratch / "logs-link/receiver.log", std::string(LOG_EXPORT_IS_ACTIVE_LOG)},
        {logs / "copy.txt", std::string(LOG_EXPORT_IN_METADATA)},
        {scratch / "logs-link/copy.txt", std::string(LOG_EXPORT_IN_METADATA)},
    };
    for (const auto& [path, expected] : cases) {
        const auto checked = validate_log_export_destination(path, sources);
        ASSERT_FALSE(checked) << path;
        EXPECT_EQ(checked.error(), expected) << path;
    }
    EXPECT_TRUE(validate_log_export_destination(scratch / "plain.txt", sources)) << "an existing file is replaced";
    EXPECT_TRUE(validate_log_export_destination(scratch / "new.txt", sources));
    EXPECT_TRUE(validate_log_export_destination(scratch / "shared.log", {})) << "only the given sources are refused";
}

// The ".txt" the export adds was never shown in the panel: it must not replace what the user
// did not choose, nor turn a device into a new file beside it.
TEST(LogExport, AnAddedExtensionNeverReplacesAnything) {
    testing::ScratchFolder scratch;
    write_text_file(scratch / "notes.txt", "kept");
    fs::create_directory(scratch / "exports");
    const auto taken = log_export_destination(scratch / "notes");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), LOG_EXPORT_NAME_TAKEN);
    EXPECT_EQ(read_text_file(scratch / "notes.txt"), "kept");
    EXPECT_EQ(log_export_destination("/dev/null").error(), "selected log export path is not a file");
    EXPECT_FALSE(fs::exists("/dev/null.txt"));
    EXPECT_EQ(log_export_destination(scratch / "support"), scratch / "support.txt");
    EXPECT_EQ(log_export_destination(scratch / "exports"), scratch / "exports.txt");
    EXPECT_EQ(log_export_destination(scratch / "notes.txt"), scratch / "notes.txt");
}

TEST(LogExport, NothingIsWrittenIntoTheApplicationsOwnFolders) {
    testing::ScratchFolder scratch;
    fs::create_directories(scratch / "settings");
    fs::create_directories(scratch / "space" / "2024-05");
    fs::create_directories(scratch / "elsewhere");
    const Paths owned{scratch / "settings", scratch / "space", scratch / "missing"};
    for (const fs::path& refused : {scratch / "settings" / "desktop-settings.json", scratch / "space" / "2024-05" / "IMG_1.HEIC",
                                    scratch / "space" / "notes.txt"}) {
        const auto valid = validate_log_export_destination(refused, {}, owned);
        ASSERT_FALSE(valid) << refused;
        EXPECT_EQ(valid.error(), LOG_EXPORT_IN_OWNED_FOLDER);
    }
    EXPECT_TRUE(validate_log_export_destination(scratch / "elsewhere" / "a.txt", {}, owned));
    EXPECT_TRUE(validate_log_export_destination(scratch / "spaces.txt", {}, owned));
}

TEST(LogExport, HeaderOfNineLines) {
    const Paths sources = {"/b/.kestrova/logs/network-performance.log", "/b/.kestrova/logs/\xff.log",
                           "/b/.kestrova/logs/receiver.log"};
    EXPECT_EQ(log_export_header("space-1", sources, "2025-01-02T03:04:05Z", 2, 7),
              "Kestrova Desktop complete retained logs\n"
              "backup_space=[selected backup space]\n"
              "backup_space_id=id:7\n"
              "source=network-performance.log, receiver.log, receiver.log\n"
              "generated_at=2025-01-02T03:04:05Z\n"
              "retention_hours=24\n"
              "redacted=true\n"
              "source_file_count=2\n"
              "line_count=7\n"
              "\n");
    EXPECT_NE(log_export_header("0123456789abcdef", {}, "t", 0, 0).find("\nbackup_space_id=0123...cdef\n"),
              std::string::npos);
}

TEST(LogExport, TheDestinationIsReplacedWholeOrNotAtAll) {
    testing::ScratchFolder scratch;
    const fs::path out = scratch / "export.txt";
    write_text_file(out, "previous export");
    ASSERT_EQ(::chmod(out.c_str(), 0640), 0);

    ASSERT_TRUE(write_log_export(out, "header\n\n", {"a", "b"}));
    EXPECT_EQ(read_text_file(out), "header\n\na\nb\n");
    EXPECT_EQ(fs::status(out).permissions(), fs::perms(0640)) << "an existing file keeps its permission bits";

    struct Fault {
        sys::Op op;
        std::uint64_t nth;
        int error;
        std::string expected;
    };
    const std::vector<Fault> faults = {
        {sys::Op::open, 2, ENOSPC, "unable to create logs export: No space left on device (os error 28)"},
        {sys::Op::write, 1, ENOSPC, "unable to write logs export header: No space left on device (os error 28)"},
        {sys::Op::write, 2, EIO, "unable to write logs export line: Input/output error (os error 5)"},
        {sys::Op::sync, 1, EIO, "unable to write logs export line: Input/output error (os error 5)"},
        {sys::Op::rename, 1, EACCES, "unable to create logs export: Permission denied (os error 13)"},
    };
    for (const Fault& fault : faults) {
        sys::FaultScope scope(fault.op, fault.nth, fault.error);
        const auto written = write_log_export(out, "new header\n\n", {"c"});
        ASSERT_FALSE(written) << fault.expected;
        EXPECT_EQ(written.error(), fault.expected);
        EXPECT_EQ(read_text_file(out), "header\n\na\nb\n") << fault.expected;
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

    // A link put in the destination's place after the checks is refused, its target untouched.
    write_text_file(scratch / "target.txt", "target");
    fs::remove(out);
    fs::create_symlink(scratch / "target.txt", out);
    const auto through_link = write_log_export(out, "h\n", {});
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error(), "selected log export file cannot be a symbolic link");
    EXPECT_EQ(read_text_file(scratch / "target.txt"), "target");
}

TEST(LogExport, FileAddressesOfTheSavePanel) {
    const std::vector<std::pair<std::string, std::string>> local = {
        {"file:///home/me/My%20Logs/out.txt", "/home/me/My Logs/out.txt"},
        {"file://localhost/tmp/out.txt", "/tmp/out.txt"},
        {"FILE://LOCALHOST/tmp/a.txt?x#y", "/tmp/a.txt"},
        {"file:/tmp/b.txt", "/tmp/b.txt"},
    };
    for (const auto& [url, path] : local) {
        const auto converted = file_url_to_path(url);
        ASSERT_TRUE(converted) << url;
        EXPECT_EQ(*converted, fs::path(path)) << url;
    }
    for (const char* url : {"file://server/share/out.txt", "file://", "smb://server/out.txt", "https://x/out.txt"}) {
        EXPECT_FALSE(file_url_to_path(url)) << url;
    }
}

}  // namespace
}  // namespace kestrova::diagnostics
