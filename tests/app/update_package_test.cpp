// Update packages: a release folder packed and unpacked unchanged, and every hostile entry
// refused without anything written outside the target folder.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/update_fixture.hpp"
#include "app/update_package.hpp"
#include "common/fault_injection.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::app_updates {
namespace {

namespace fs = std::filesystem;
using namespace kestrova::testing;
using ::testing::HasSubstr;

// One raw archive entry. The tests fill it by position, so the order of the fields is part of its
// use.
struct Entry {
    std::string name;
    mode_t type = AE_IFREG;
    std::string data;  // a file's bytes, a link's target
    mode_t perm = 0644;
    // When set, the entry is written as a hard link to this earlier name and carries no data of
    // its own.
    std::string hardlink;
};

// Writes names, types and modes as given and in the given order, without the checks of the real
// packer; that is what allows hostile archives to be built.
void write_archive(const fs::path& path, const std::vector<Entry>& entries) {
    archive* out = archive_write_new();
    archive_write_add_filter_gzip(out);
    archive_write_set_format_pax_restricted(out);
    ASSERT_EQ(archive_write_open_filename(out, path.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.data.c_str());
        if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
        // Only a regular file with its own content declares a size here. It has to be set before
        // the header is written, because tar stores it there.
        if (e.type == AE_IFREG && e.hardlink.empty()) archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK) << e.name;
        if (e.type == AE_IFREG && !e.data.empty()) archive_write_data(out, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(out);
    archive_write_free(out);
}

// Creates the target folder first and passes an open descriptor, not a path, to the code under
// test. Without explicit limits the program's defaults apply.
Status unpack(const fs::path& package, const fs::path& folder, const UnpackLimits& limits = {}) {
    fs::create_directories(folder);
    auto file = sys::open(package, O_RDONLY);
    EXPECT_TRUE(file);
    return unpack_update_package(file->get(), folder, limits);
}

// Looks at a link itself and not at its target. The mask 07777 drops the file type but keeps the
// set-id bits, so a test can see whether they were removed.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(UpdatePackage, UnpacksAReleaseFolderAsItWasPacked) {
    ScratchFolder scratch;
    make_release_folder(scratch / "release", "1.1.0");
    // No file lies in this folder, so it survives only if folders are packed as entries of their
    // own.
    fs::create_directories(scratch / "release/share/empty");
    make_package(scratch / "release", scratch / "package.tar.gz");

    ASSERT_TRUE(unpack(scratch / "package.tar.gz", scratch / "out"));
    EXPECT_EQ(read_text(scratch / "out/bin/kestrova-desktop"), "#!/bin/sh\necho 1.1.0\n");
    EXPECT_EQ(mode_of(scratch / "out/bin/kestrova-desktop"), 0755u);
    EXPECT_EQ(mode_of(scratch / "out/share/kestrova/notes.txt"), 0644u);
    // The link's stored text is compared first, then the library is read through it, which shows
    // both that it remained a link and that it resolves.
    EXPECT_EQ(fs::read_symlink(scratch / "out/lib/libkestrova.so"), "libkestrova.so.1");
    EXPECT_EQ(read_text(scratch / "out/lib/libkestrova.so"), "library 1.1.0");
    EXPECT_TRUE(fs::is_directory(scratch / "out/share/empty"));
}

TEST(UpdatePackage, TakesDotPrefixedNamesAndDropsSetIdBits) {
    ScratchFolder scratch;
    // Includes names that are untidy but harmless. The link lib/up goes from lib into deep, back
    // up twice to the package root and down to bin, so it stays inside although it contains "..".
    write_archive(scratch / "p.tar.gz", {
                                            {"./", AE_IFDIR, "", 0755},
                                            {"./bin/", AE_IFDIR, "", 0755},
                                            {"./bin/kestrova-desktop", AE_IFREG, "program", 06777},
                                            {"lib//deep/./x", AE_IFREG, "x", 0},
                                            {"lib/up", AE_IFLNK, "deep/../../bin/kestrova-desktop"},
                                        });
    ASSERT_TRUE(unpack(scratch / "p.tar.gz", scratch / "out"));
    // 06777 loses the set-id bits (06000) and write access for group and others (0022), leaving
    // 0755.
    EXPECT_EQ(mode_of(scratch / "out/bin/kestrova-desktop"), 0755u);
    // An entry with mode 0 gains read and write for its owner, giving 0600. The name lib//deep/./x
    // has also been reduced to lib/deep/x.
    EXPECT_EQ(mode_of(scratch / "out/lib/deep/x"), 0600u);
    EXPECT_EQ(read_text(scratch / "out/lib/up"), "program");
}

TEST(UpdatePackage, RefusesHostileEntriesWithoutWritingOutside) {
    ScratchFolder scratch;
    const std::string outside = (scratch / "outside").string();
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        const char* says;
    };
    // The pair "links escaping together" looks harmless as text, since a/.. reduces to the folder
    // itself. But a points to the folder, so following it and then going up leads outside. In
    // "file through a link", writing the second lnk by following the first would create target
    // instead.
    const std::vector<Case> cases = {
        {"parent folder", {{"../outside", AE_IFREG, "x"}}, "\"..\" in the path"},
        {"parent inside a name", {{"bin/../../outside", AE_IFREG, "x"}}, "\"..\" in the path"},
        {"absolute name", {{outside, AE_IFREG, "x"}}, "absolute path"},
        {"absolute link", {{"lib/out", AE_IFLNK, outside}}, "links must point inside the package"},
        {"link above the folder", {{"lib/out", AE_IFLNK, "../../outside"}}, "links must point inside the package"},
        {"links escaping together", {{"a", AE_IFLNK, "."}, {"b", AE_IFLNK, "a/.."}}, "links must point inside the package"},
        {"write through a link",
         {{"sub/", AE_IFDIR, "", 0755}, {"lnk", AE_IFLNK, "sub"}, {"lnk/x", AE_IFREG, "x"}},
         "written through a link"},
        {"file through a link", {{"lnk", AE_IFLNK, "target"}, {"lnk", AE_IFREG, "x"}}, "given twice"},
        {"hard link", {{"bin/x", AE_IFREG, "x"}, {"bin/y", AE_IFREG, "", 0644, "bin/x"}}, "hard links"},
        {"character device", {{"dev/null", AE_IFCHR, ""}}, "devices"},
        {"block device", {{"dev/sda", AE_IFBLK, ""}}, "devices"},
        {"pipe", {{"run/fifo", AE_IFIFO, ""}}, "devices"},
        {"file twice", {{"bin/x", AE_IFREG, "a"}, {"bin/x", AE_IFREG, "b"}}, "given twice"},
        {"folder over a file", {{"bin/x", AE_IFREG, "a"}, {"bin/x/", AE_IFDIR, "", 0755}}, "given twice"},
        {"the folder itself as a file", {{".", AE_IFREG, "x"}}, "package folder"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const fs::path package = scratch / ("case-" + std::to_string(i) + ".tar.gz");
        write_archive(package, c.entries);
        // Placed one level below its own numbered folder, so an escape by one level lands in that
        // folder, where it can be seen, and can't disturb another case.
        const fs::path folder = scratch / "cases" / std::to_string(i) / "out";
        const auto result = unpack(package, folder);
        ASSERT_FALSE(result) << c.name;
        EXPECT_THAT(result.error(), HasSubstr(c.says)) << c.name;
        EXPECT_TRUE(result.error().starts_with("unable to unpack the update package: ")) << result.error();
        // The absolute names aim at this path and the relative ones at the one checked next.
        // symlink_status doesn't follow links, so even a dangling link left there counts as
        // something written.
        EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "outside"))) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder.parent_path() / "outside"))) << c.name;
    }
}

TEST(UpdatePackage, APackageMayNotUnpackPastItsBounds) {
    ScratchFolder scratch;
    write_archive(scratch / "p.tar.gz", {{"bin/a", AE_IFREG, std::string(300, 'a')},
                                         {"bin/b", AE_IFREG, std::string(300, 'b')},
                                         {"share", AE_IFDIR}});
    // Turns a success into text too, so an unexpected success shows up as a readable mismatch.
    const auto error_of = [](const Status& status) { return status ? std::string("success") : status.error(); };
    // The bounds are inclusive: three entries and 300 + 300 = 600 bytes just fit, while 2 entries
    // or 599 bytes fail below. The parent folder bin is never listed and doesn't count as an
    // entry.
    EXPECT_TRUE(unpack(scratch / "p.tar.gz", scratch / "fits", {.max_entries = 3, .max_bytes = 600}));
    EXPECT_THAT(error_of(unpack(scratch / "p.tar.gz", scratch / "entries", {.max_entries = 2, .max_bytes = 600})),
                HasSubstr("the package exceeds 2 entries"));
    EXPECT_THAT(error_of(unpack(scratch / "p.tar.gz", scratch / "bytes", {.max_entries = 3, .max_bytes = 599})),
                HasSubstr("the package unpacks to more than 599 bytes"));

    // A sparse file of 64 GiB holding 10 bytes of data: its apparent size counts.
    archive* out = archive_write_new();
    archive_write_add_filter_gzip(out);
    archive_write_set_format_pax(out);
    ASSERT_EQ(archive_write_open_filename(out, (scratch / "sparse.tar.gz").c_str()), ARCHIVE_OK);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "bin/kestrova-desktop");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    // The cast comes before the shift because 64 << 30 doesn't fit in a 32-bit int.
    archive_entry_set_size(entry, la_int64_t{64} << 30);
    // Declares only bytes 0 to 9 as data and the rest as a hole, so the archive stays tiny while
    // the file it describes is huge. Counting only the bytes stored would let it pass.
    archive_entry_sparse_add_entry(entry, 0, 10);
    ASSERT_EQ(archive_write_header(out, entry), ARCHIVE_OK);
    archive_write_data(out, "0123456789", 10);
    archive_entry_free(entry);
    archive_write_close(out);
    archive_write_free(out);
    EXPECT_THAT(error_of(unpack(scratch / "sparse.tar.gz", scratch / "sparse")), HasSubstr("the package unpacks to more than"));
    // The refusal comes before the file is left in the folder, not after part of it has been
    // unpacked.
    EXPECT_FALSE(fs::exists(scratch / "sparse/bin/kestrova-desktop"));
}

TEST(UpdatePackage, RefusesWhatIsNotACompressedTar) {
    ScratchFolder scratch;
    write_text(scratch / "garbage.tar.gz", "this is not an archive");
    EXPECT_FALSE(unpack(scratch / "garbage.tar.gz", scratch / "out"));
    // A well-formed archive of another kind: it must be refused for its format, whereas the text
    // above is no archive at all.
    archive* zip = archive_write_new();
    archive_write_set_format_zip(zip);
    archive_write_open_filename(zip, (scratch / "p.zip").c_str());
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "bin/x");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, 1);
    archive_write_header(zip, entry);
    archive_write_data(zip, "x", 1);
    archive_entry_free(entry);
    archive_write_close(zip);
    archive_write_free(zip);
    EXPECT_FALSE(unpack(scratch / "p.zip", scratch / "out2"));
    // Checks that the zip entry wasn't extracted before the refusal.
    EXPECT_FALSE(fs::exists(scratch / "out2/bin/x"));
}

}  // namespace
}  // namespace kestrova::app_updates
