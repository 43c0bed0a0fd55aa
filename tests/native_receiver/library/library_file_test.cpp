// Opening a stored file to send it: the walk from the backup folder follows no link, so what
// it opens is a regular file below the folder or nothing.

#include "native_receiver/library/library_file.hpp"

#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scratch_folder.hpp"

namespace kestrova::native_receiver::library {
namespace {

namespace fs = std::filesystem;
using kestrova::testing::ScratchFolder;

// The temporary stream closes at the end of its statement, so the bytes are written out before the
// caller opens the file.
void place(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(OpenLibraryFile, OpensOnlyARegularFileReachedWithoutLinks) {
    ScratchFolder scratch;
    // Links in the scratch path itself are resolved here, leaving only the links a case creates.
    // The space folder does not exist yet, so it is appended afterwards.
    const fs::path root = fs::canonical(scratch.path()) / "space";
    const fs::path file = root / "2024" / "05" / "a.jpg";
    const fs::path outside = fs::canonical(scratch.path()) / "outside" / "05" / "a.jpg";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* error;  // "" when it opens
        // False with an empty error means the call succeeds but carries no descriptor, as for a
        // link or folder in the file's place.
        bool regular;
    };
    const Case cases[] = {
        {"a regular file", [] {}, "", true},
        {"a link in its place", [&] {
             fs::remove(file);
             fs::create_symlink(outside, file);
         }, "", false},
        {"a folder in its place", [&] {
             fs::remove(file);
             fs::create_directory(file);
         }, "", false},
        {"a folder on the way replaced by a link", [&] {
             fs::remove_all(root / "2024" / "05");
             // The link leads to a real folder that holds an a.jpg, so following it would succeed;
             // the expected error shows that the walk refuses it.
             fs::create_directory_symlink(outside.parent_path(), root / "2024" / "05");
         }, "Not a directory (os error 20)", false},
        {"gone", [&] { fs::remove(file); }, "No such file or directory (os error 2)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh tree. remove_all deletes a link itself and not its target,
        // so the outside file survives the previous case.
        fs::remove_all(root);
        place(file, "0123456789");
        place(outside, "secret");
        c.arrange();
        auto opened = open_library_file(root, file);
        if (*c.error != '\0') {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(static_cast<bool>(opened->descriptor), c.regular);
        if (c.regular) {
            EXPECT_EQ(opened->status.st_size, 10);
            // Reading through the descriptor shows that it belongs to the placed file: ten digits,
            // against the six bytes of the outside one.
            char bytes[10];
            EXPECT_EQ(::pread(opened->descriptor->get(), bytes, sizeof bytes, 0), 10);
            EXPECT_EQ(std::string_view(bytes, sizeof bytes), "0123456789");
        }
    }
    // The root itself and a path outside it are refused as invalid arguments, unlike a folder
    // below the root, which opens without a descriptor.
    EXPECT_EQ(open_library_file(root, root).error().text(), "Invalid argument (os error 22)");
    EXPECT_EQ(open_library_file(root, outside).error().text(), "Invalid argument (os error 22)");
}

}  // namespace
}  // namespace kestrova::native_receiver::library
