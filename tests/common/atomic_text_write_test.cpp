/*
 * Checks that a settings text is written to a hidden temporary file beside its target and then
 * renamed over it. Injected faults stop a write halfway, so that the temporary file's name,
 * contents and mode can be looked at, while a plain double write shows that the target is replaced
 * whole. The expected name depends on a counter shared by the process, so it is read before the
 * write that uses it.
 */
#include "common/atomic_text_write.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fault_injection.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova {
namespace {

using ::testing::StartsWith;
using testing::ScratchFolder;
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared.
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SettingsWriting, TemporaryFileIsHiddenAndNumbered) {
    ScratchFolder dir;
    const auto path = dir / "desktop-settings.json";
    const uint64_t counter = SETTINGS_TEMP_FILE_COUNTER.load();
    {
        // A failed rename whose clean-up fails too leaves the temporary file to look at.
        sys::FaultScope fail_rename(sys::Op::rename, 1, EIO);
        sys::FaultScope keep_temporary(sys::Op::unlink, 1, EBUSY);
        ASSERT_FALSE(write_text_atomically(path, "text"));
    }
    EXPECT_EQ(SETTINGS_TEMP_FILE_COUNTER.load(), counter + 1);
    const auto names = names_in(dir.path());
    ASSERT_EQ(names.size(), 1u);
    // A dot, the target's name, the process id, a number that is not pinned down, the counter's
    // value before the write, and .tmp.
    const std::regex pattern(fmt::format(R"(\.desktop-settings\.json\.{}\.[0-9]+\.{}\.tmp)", ::getpid(), counter));
    EXPECT_TRUE(std::regex_match(names[0], pattern)) << names[0];
    EXPECT_EQ(read_file(dir / names[0]), "text");
    struct stat st;
    ASSERT_EQ(::stat((dir / names[0]).c_str(), &st), 0);
    // The mask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The file gets the ordinary mode for new files: with a mask of 022 that is 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    // The byte 0xff is not valid UTF-8, so the name cannot be used as text and a fixed one takes
    // its place. The folder stays the target's, which keeps the rename within one directory.
    EXPECT_EQ(atomic_text_temporary_path(dir / "a\xff").parent_path(), dir.path());
    EXPECT_THAT(atomic_text_temporary_path(dir / "a\xff").filename().native(), StartsWith(".kestrova-settings."));
    EXPECT_THAT(atomic_text_temporary_path("desktop-window.json").native(), StartsWith(".desktop-window.json."));
}

TEST(SettingsWriting, ReplacesTheTargetWhole) {
    ScratchFolder dir;
    const auto path = dir / "desktop-window.json";
    ASSERT_TRUE(write_text_atomically(path, "a much longer first text"));
    // The second text is shorter on purpose: writing over the old file in place would leave the
    // tail of the first one.
    ASSERT_TRUE(write_text_atomically(path, "short"));
    EXPECT_EQ(read_file(path), "short");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"desktop-window.json"});
}

}  // namespace
}  // namespace kestrova
