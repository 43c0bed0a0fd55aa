// The receiver's loading checked from outside: fixture backup folders are built here, loaded by
// `kestrova-receiver inspect` in its own process, and looked into with the sqlite3 shell, which
// shares no code with ours.

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "native_receiver/records/receiver_document.hpp"
#include "native_receiver/store/receiver_document_store.hpp"
#include "native_receiver/store/receiver_paths.hpp"
#include "native_receiver/store/store_fixtures.hpp"
#include "support/scratch_folder.hpp"

#ifndef KESTROVA_BIN_DIR
#error "KESTROVA_BIN_DIR names the folder of the kestrova-receiver harness"
#endif

namespace kestrova::native_receiver {
namespace {

using namespace testing;
using kestrova::testing::ScratchFolder;
namespace fs = std::filesystem;

// Builds a backup folder in a scratch directory, lets the receiver load it, and compares three
// things: the printed JSON, the rows in the store and the files left on disk. The fixture writes a
// document with store(), inspect() loads it through run(), and shell() reads or edits the same
// database between loads. These steps share nothing but the folder on disk, so their order is part
// of each test: a load sees whatever earlier writes, edits and loads left behind.
std::string quoted(const fs::path& path) {
    std::string out = "'";
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added, and the string reopened: it's becomes 'it'\''s'.
    for (const char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Run {
    // Stays -1 for a command that did not exit normally, so it cannot be mistaken for a real exit
    // status.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a shell command line with its output and error streams captured in files.
Run run(const std::string& command, const fs::path& scratch) {
    const auto out = scratch / "run.out";
    const auto err = scratch / "run.err";
    // The redirections are appended to the command text, so a command may bring its own input
    // redirection, as shell() does. The return value is a wait status, which is why it is decoded
    // before use.
    const int status = std::system(fmt::format("{} > {} 2> {}", command, quoted(out), quoted(err)).c_str());
    Run result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = file_bytes(out);
    result.err = file_bytes(err);
    // The capture names are fixed, so two runs sharing a scratch folder must not overlap. Both
    // streams are already in memory here.
    fs::remove(out);
    fs::remove(err);
    return result;
}

Run inspect(const fs::path& backup_root, const fs::path& scratch) {
    return run(fmt::format("{}/kestrova-receiver inspect {}", KESTROVA_BIN_DIR, quoted(backup_root)), scratch);
}

// The sqlite3 shell's answer to one query on the backup folder's store.
std::string shell(const fs::path& backup_root, const fs::path& scratch, std::string_view sql) {
    // The SQL travels in a file rather than as an argument, so its quotes and the $ of its JSON
    // paths never meet the command shell.
    const auto script = scratch / "query.sql";
    write_file(script, sql);
    const Run result =
        run(fmt::format("sqlite3 -batch {} < {}", quoted(receiver_store_path(backup_root)), quoted(script)), scratch);
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. On
    // failure the caller still gets whatever was printed.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
}

// Moves a file's timestamps into the past by the given number of seconds. It has to follow the
// write of that file, since writing would set the modification time to now again.
void set_age(const fs::path& path, std::int64_t seconds) {
    const std::int64_t when = static_cast<std::int64_t>(std::time(nullptr)) - seconds;
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class ReceiverInspect : public ::testing::Test {
protected:
    ScratchFolder scratch;
    // Initialised from scratch, which must therefore stay declared above it.
    const fs::path root = scratch / "Backups";

    void SetUp() override { fs::create_directories(root); }

    // Only names a staging file and does not create one. A test decides by writing the file, or
    // leaving it out, what the load will find; v-lost and c-lost depend on its absence.
    NativeResource staged_resource(const std::string& id, const std::string& status) {
        auto r = resource(id);
        r.status = status;
        r.temp_path = (root / ".kestrova/tmp/upload-1" / id).string();
        return r;
    }

    // The assertions here end this helper, not the calling test, though the test is still marked
    // as failed.
    void store(const NativeReceiverPersist& document) {
        auto text = write_json(document);
        ASSERT_TRUE(text);
        ASSERT_TRUE(write_receiver_database_payload(receiver_store_path(root), *text));
    }
};

TEST_F(ReceiverInspect, PrintsTheLoadedReceiverOrFailsWithTheLoadError) {
    auto ok = inspect(root, scratch.path());
    ASSERT_EQ(ok.exit_code, 0) << ok.err;
    const auto report = nlohmann::json::parse(ok.out);
    EXPECT_TRUE(report.at("receiver_id").get<std::string>().starts_with("receiver-"));
    EXPECT_EQ(report.at("device_count"), 0);
    EXPECT_EQ(report.at("resources_by_status"), nlohmann::json::object());
    EXPECT_EQ(report.at("totals").at("resource_count"), 0);

    auto missing = inspect(scratch / "nowhere", scratch.path());
    EXPECT_EQ(missing.exit_code, 1);
    // The whole error stream is compared, so an additional log line on this path would fail the
    // test too.
    EXPECT_EQ(missing.err, "unable to identify backup volume: No such file or directory (os error 2)\n");
    EXPECT_EQ(missing.out, "");

    NativeReceiverPersist document;
    document.receiver_id = "receiver-1";
    store(document);
    // The row goes in through sqlite3 because its payload is JSON cut off after a key, which
    // serialising a document would not produce.
    shell(root, scratch.path(),
          "INSERT INTO resource_state (resource_id, payload, status, received_bytes, size, updated_at) "
          "VALUES ('broken', '{\"resource_id\":', 'pending', 0, 0, '');");
    auto damaged = inspect(root, scratch.path());
    EXPECT_EQ(damaged.exit_code, 1);
    // Only the start is compared: it must name the damaged row, while the detail after the colon
    // is left open.
    EXPECT_TRUE(damaged.err.starts_with("receiver resource broken is damaged: ")) << damaged.err;
}

// One load after a crash: interrupted finishes settled, orphaned staging files pruned, the
// desktop session's tokens dropped, and the repaired store saved once.
TEST_F(ReceiverInspect, RecoversAnInterruptedRunAndSavesTheRepairOnce) {
    const std::string content(2048, 'p');
    NativeReceiverPersist document;
    document.receiver_id = "receiver-fixture";
    document.devices["phone-1"].client_device_id = "phone-1";
    document.devices["desktop-ui"].client_device_id = "desktop-ui";
    // The second desktop entry differs from the device id in case only. Both must be gone after
    // the load, so the match has to ignore case.
    document.token_hashes = {{"hash-phone", "phone-1"}, {"hash-desk", "desktop-ui"}, {"hash-desk-2", "Desktop-UI"}};
    document.uploads["upload-1"].upload_id = "upload-1";
    document.uploads["upload-1"].device_id = "phone-1";
    // Takes its argument by value, so a named resource is copied in. An id that is already present
    // would be left as it was, so each one here must be distinct.
    const auto add = [&](NativeResource r) { document.resources.emplace(r.resource_id, std::move(r)); };

    add(staged_resource("v-complete", "verifying"));
    add(staged_resource("v-short", "verifying"));
    add(staged_resource("v-lost", "verifying"));
    auto committed = staged_resource("c-final", "committing");
    // The digest and the file written to final_path below come from the same content, which lets
    // this interrupted commit end as verified.
    committed.sha256 = sha256_hex(content);
    committed.final_path = (root / "2025/01/IMG_c-final.HEIC").string();
    add(committed);
    add(staged_resource("c-staged", "committing"));
    auto lost = staged_resource("c-lost", "committing");
    // Neither this final file nor the staging file is ever written, so the commit has nothing to
    // resume from.
    lost.final_path = (root / "2025/01/IMG_gone.HEIC").string();
    add(lost);
    add(staged_resource("failed-old", "failed"));
    store(document);

    const auto staging = root / ".kestrova/tmp";
    write_file(staging / "upload-1/v-complete", std::string(2048, 'p'));
    write_file(staging / "upload-1/v-short", std::string(700, 'p'));
    write_file(staging / "upload-1/c-staged", std::string(2048, 'p'));
    write_file(staging / "upload-1/failed-old", "kept: a failed resource still names it");
    write_file(root / "2025/01/IMG_c-final.HEIC", content);
    // The document has no upload-8 or upload-9, so these files belong to no resource. upload-9
    // also holds a young file and so must survive as a folder.
    write_file(staging / "upload-9/orphan-old", "x");
    write_file(staging / "upload-9/orphan-young", "x");
    write_file(staging / "upload-8/orphan-old", "x");
    // The limit under test is one day, 86,400 seconds. These files are 86,520 seconds old and the
    // young one 86,280, which leaves two minutes on either side for a slow run. Two of the old
    // files are named by resources and must stay, so age alone does not decide.
    for (const char* name : {"upload-1/failed-old", "upload-1/v-short", "upload-9/orphan-old", "upload-8/orphan-old"}) {
        set_age(staging / name, 86'400 + 120);
    }
    set_age(staging / "upload-9/orphan-young", 86'400 - 120);
    // A marker that a save overwrites, so reading it back later tells whether a load wrote to the
    // store.
    shell(root, scratch.path(), "UPDATE receiver_state SET updated_at = 'before';");

    const auto first = inspect(root, scratch.path());
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const auto report = nlohmann::json::parse(first.out);
    EXPECT_EQ(report.at("receiver_id"), "receiver-fixture");
    EXPECT_EQ(report.at("device_count"), 2);
    EXPECT_EQ(report.at("resources_by_status"), nlohmann::json::parse(R"({
        "failed": ["c-lost", "failed-old", "v-lost"],
        "pending": ["v-short"],
        "uploading": ["c-staged", "v-complete"],
        "verified": ["c-final"]})"));
    EXPECT_EQ(report.at("totals").at("failed_resource_count"), 3);
    // Only c-final counts here; the complete staging files of v-complete and c-staged add nothing
    // while they are still uploading.
    EXPECT_EQ(report.at("totals").at("verified_bytes"), 2048);

    // coalesce prints a missing or null field as "-", so every row keeps five columns.
    // received_bytes follows the staging file where one exists: 700 for v-short, 2048 for
    // v-complete.
    EXPECT_EQ(shell(root, scratch.path(),
                    "SELECT resource_id, status, json_extract(payload, '$.received_bytes'), "
                    "coalesce(json_extract(payload, '$.error'), '-'), coalesce(json_extract(payload, '$.final_path'), '-') "
                    "FROM resource_state WHERE resource_id NOT IN ('failed-old') ORDER BY resource_id;"),
              fmt::format("c-final|verified|2048|-|{0}/2025/01/IMG_c-final.HEIC\n"
                          "c-lost|failed|1024|file commit was interrupted and neither a verified final file nor the "
                          "temporary file is available|{0}/2025/01/IMG_gone.HEIC\n"
                          "c-staged|uploading|2048|-|-\n"
                          "v-complete|uploading|2048|-|-\n"
                          "v-lost|failed|1024|verification was interrupted and the temporary file is missing|-\n"
                          "v-short|pending|700|-|-\n",
                          root.string()));
    // json_each yields one line per token, so a surviving desktop token would show up as an extra
    // line.
    EXPECT_EQ(shell(root, scratch.path(),
                    "SELECT key || '=' || value FROM receiver_state, json_each(receiver_state.payload, '$.token_hashes');"),
              "hash-phone=phone-1\n");
    // Still two: the desktop loses its tokens but keeps its device record.
    EXPECT_EQ(shell(root, scratch.path(), "SELECT count(*) FROM receiver_state, json_each(payload, '$.devices');"), "2\n");

    EXPECT_FALSE(fs::exists(staging / "upload-9/orphan-old"));
    EXPECT_FALSE(fs::exists(staging / "upload-8"));  // emptied, so removed
    EXPECT_TRUE(fs::exists(staging / "upload-9/orphan-young"));
    EXPECT_TRUE(fs::exists(staging / "upload-1/failed-old"));
    EXPECT_TRUE(fs::exists(staging / "upload-1/v-short"));

    // Saved once: the second load finds nothing to repair and leaves the store alone.
    EXPECT_NE(shell(root, scratch.path(), "SELECT updated_at FROM receiver_state;"), "before\n");
    shell(root, scratch.path(), "UPDATE receiver_state SET updated_at = 'after';");
    // Taken before the second load and compared as text afterwards, so even a rewrite with equal
    // meaning but different formatting would be noticed.
    const auto rows = shell(root, scratch.path(), "SELECT resource_id, payload FROM resource_state ORDER BY 1;");
    const auto second = inspect(root, scratch.path());
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(nlohmann::json::parse(second.out).at("resources_by_status"), report.at("resources_by_status"));
    EXPECT_EQ(shell(root, scratch.path(), "SELECT updated_at FROM receiver_state;"), "after\n");
    EXPECT_EQ(shell(root, scratch.path(), "SELECT resource_id, payload FROM resource_state ORDER BY 1;"), rows);

    const std::string log = file_bytes(root / ".kestrova/logs/receiver.log");
    // The log file covers both loads, so a count of one also shows that the second load repaired
    // nothing.
    EXPECT_EQ(occurrences(log, "recovered interrupted resource commit state"), 1u) << log;
    EXPECT_EQ(occurrences(first.err, "[Kestrova Receiver] recovered interrupted resource commit state"), 1u);
}

}  // namespace
}  // namespace kestrova::native_receiver
