/*
 * Checks SHA-256 digests of files and of data fed in pieces against known values and against the
 * digest of the whole text. The file tests write into a folder of their own, made before and
 * removed after each test. Read errors must come back as the bare system text, and a context must
 * be ready for new data once its digest has been taken.
 */
#include "common/digest.hpp"

#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kestrova {
namespace {

// The digest of no bytes at all. It serves both for an empty file and as proof that a finished
// context is empty again.
constexpr std::string_view EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class Sha256FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test's name keep runs at the same time apart. Process ids come
        // round again, so leftovers under the same name are removed first.
        dir_ = std::filesystem::temp_directory_path() /
               ("kestrova-digest-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        // Gives back the access that one test takes away. In the other tests the file does not
        // exist, and the error code form keeps that from throwing.
        std::filesystem::permissions(dir_ / "locked", std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(dir_, ignored);
    }
    std::filesystem::path write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::filesystem::path dir_;
};

TEST_F(Sha256FileTest, DigestsOfFiles) {
    EXPECT_EQ(sha256_file(write("empty", "")), EMPTY_SHA256);
    EXPECT_EQ(sha256_file(write("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // Longer than the 1 MiB buffer, so the digest spans several reads.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    EXPECT_EQ(sha256_file(write("big", big)), sha256_hex(big));
}

TEST_F(Sha256FileTest, ErrorsAreTheSystemTextUnchanged) {
    // fail() builds an error result, so the comparison covers both that the call failed and its
    // exact text.
    EXPECT_EQ(sha256_file(dir_ / "missing"), fail("No such file or directory (os error 2)"));
    EXPECT_EQ(sha256_file(dir_), fail("Is a directory (os error 21)"));  // open works, read fails
    // Root may read the file whatever its mode, so the refusal can be tested only as another user.
    if (::geteuid() != 0) {
        const auto locked = write("locked", "x");
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        EXPECT_EQ(sha256_file(locked), fail("Permission denied (os error 13)"));
    }
}

TEST(Sha256, IncrementalEqualsWholeAndContextStartsOver) {
    Sha256 context;
    context.update(std::string_view("a"));
    // An empty piece in the middle must not change the digest.
    context.update(std::string_view(""));
    context.update(std::string_view("bc"));
    EXPECT_EQ(finish_file_digest(context), sha256_hex("abc"));
    // Taking the digest started the context over: without a reset the second result would still
    // depend on abc.
    EXPECT_EQ(finish_file_digest(context), EMPTY_SHA256);

    Sha256 moved = std::move(context);
    moved.update(std::string_view("abc"));
    EXPECT_EQ(finish_file_digest(moved), sha256_hex("abc"));
}

}  // namespace
}  // namespace kestrova
