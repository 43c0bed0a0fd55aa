// The pure parts of the managed folders: the name rule, collision keys, request bodies and
// the answers of the error kinds.

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "common/json_record.hpp"
#include "native_receiver/folders/managed_directories.hpp"

namespace kestrova {
namespace {

namespace md = native_receiver::folders;
using md::DirectoryError;

// Length is counted in bytes, not characters: 40 copies of the three-byte euro sequence give 120
// bytes. Zero copies give an empty string.
std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The limit of 120 applies to bytes, so 41 euro signs (123 bytes) fail although they are only 41
// characters. For device names the part before the first dot decides, without regard to case or to
// spaces before that dot: "CON .txt" and "nul.tar.gz" fail, while "con x", "COM10" and a bare
// "COM" pass. Some literals are split after a hex escape because \x swallows all hex digits that
// follow; "\xAE" "cd" written as one literal would be a single oversized escape.
TEST(DirectoryNames, NameRule) {
    const struct {
        // Holds raw bytes, since one row contains \xFF, which can't occur in UTF-8.
        std::string name;
        bool accepted;
    } cases[] = {
        {"Photos 2024", true},
        {repeat("a", 120), true},
        {repeat("a", 121), false},
        {repeat("\xE2\x82\xAC", 40), true},  // 40 euro signs: 120 bytes
        {repeat("\xE2\x82\xAC", 41), false},
        {"", false},
        {".Photos", false},
        {"Photos.", false},
        {" Photos", false},
        {"Photos ", false},
        {"\xC2\xA0Photos", false},    // no-break space is White_Space too
        {"Photos\xE3\x80\x80", false},  // ideographic space
        {"Pho/tos", false},
        {"Pho\\tos", false},
        {"a*b", false},
        {"a\xEF\xBC\x8A" "b", false},  // full-width asterisk: refused through its key
        {"a\xEF\xBC\x8F" "b", false},  // full-width solidus
        {"tab\there", false},
        {"del\x7F", false},
        {"c1\xC2\x85x", false},         // U+0085 is a C1 control
        {"ab\xE2\x80\xAE" "cd", false},  // U+202E right-to-left override
        {"ab\xE2\x81\xA6" "cd", false},  // U+2066 left-to-right isolate
        {"ab\xE2\x81\xAA" "cd", true},   // U+206A lies outside the refused ranges
        {"caf\xC3\xA9", true},
        {"bad\xFF", false},
        {"con", false},
        {"Con.txt", false},
        {"CON .txt", false},
        {"lpt9", false},
        {"conout$.log", false},
        {"nul.tar.gz", false},
        {"\xEF\xBD\x83\xEF\xBD\x8F\xEF\xBD\x8E", false},  // full-width "con"
        {"COM\xC2\xB9", false},                             // superscript one: COM1 once normalized
        {"COM10", true},
        {"CONSOLE", true},
        {"AUX1x", true},
        {"con x", true},
        {"COM", true},
    };
    for (const auto& c : cases) {
        // The name is printed on failure because all rows share this line; EXPECT lets the
        // remaining rows run.
        EXPECT_EQ(md::unix::visible_component(c.name), c.accepted) << c.name;
    }
}

// The key is for comparing names, not for showing them: two names with equal keys count as the
// same entry when a folder is created.
TEST(DirectoryNames, KeysFoldCaseAndCompatibilityForms) {
    // Folding can change the number of letters: the six letters with sharp s become seven, because
    // its upper case is SS.
    EXPECT_EQ(md::unix::name_key("stra\xC3\x9F" "e"), "STRASSE");
    EXPECT_EQ(md::unix::name_key("\xEF\xAC\x80"), md::unix::name_key("ff"));  // U+FB00 ligature
    EXPECT_EQ(md::unix::name_key("\xEF\xBC\xA1"), "A");                       // full-width A
    EXPECT_EQ(md::unix::name_key("Photos"), md::unix::name_key("photos"));
    // Composed and decomposed forms meet.
    EXPECT_EQ(md::unix::name_key("caf\xC3\xA9"), md::unix::name_key("cafe\xCC\x81"));
    // Folding stops at case and form; one missing letter still keeps two names apart.
    EXPECT_NE(md::unix::name_key("Photos"), md::unix::name_key("Photo"));
}

// Accepted is the 36-character form in groups of 8-4-4-4-12 lowercase hex digits. Upper case is
// refused because creations are looked up by the id's text, so two spellings of one id would count
// as two requests. The rows also try 35 and 37 characters, a dash in a digit's place and a plus in
// a dash's place.
TEST(DirectoryNames, RequestIds) {
    EXPECT_TRUE(md::is_request_id("0f8fad5b-d9cb-469f-a165-70867728950e"));
    for (const char* id : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                           "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
                           "0f8fad5b-d9cb-469f-a165-7086772895-e", "0f8fad5b-d9cb-469f-a165-70867728950g",
                           "0f8fad5b+d9cb-469f-a165-70867728950e", ""}) {
        EXPECT_FALSE(md::is_request_id(id)) << id;
    }
}

// The dash ending the prefix is required, but nothing need follow it. A slash in the suffix is
// refused since the name must stay a single path component.
TEST(DirectoryNames, StagingNames) {
    EXPECT_TRUE(md::is_staging_name(".kestrova-provision-dir-00c3ffee00c3ffee00c3ffee00c3ffee"));
    EXPECT_TRUE(md::is_staging_name(".kestrova-provision-"));
    for (const char* name : {".kestrova-provision", ".kestrova-provision-A", ".kestrova-provision-a/b",
                             ".kestrova-provision-a_b", "kestrova-provision-a"}) {
        EXPECT_FALSE(md::is_staging_name(name)) << name;
    }
}

TEST(DirectoryRequests, BodiesAreReadStrictly) {
    auto listed = md::read_list_directories(R"({"parent":["A","B"]})");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->parent, (std::vector<std::string>{"A", "B"}));

    // A record may also come as an array, its values then taken in the order parent, name,
    // request_id.
    auto created = md::read_create_directory(R"([["A"],"New","0f8fad5b-d9cb-469f-a165-70867728950e"])");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->parent, std::vector<std::string>{"A"});
    EXPECT_EQ(created->name, "New");

    // Malformed bodies of different sorts share this one answer; the reader's detailed text
    // doesn't reach the client.
    const HttpError invalid = HttpError::bad_request("Invalid backup directory request");
    // In order: an unknown key, a missing one, a repeated one, a wrong type, null, and a body that
    // breaks off.
    for (const char* body : {R"({"parent":[],"extra":1})", R"({})", R"({"parent":[],"parent":[]})",
                             R"({"parent":"A"})", R"(null)", R"({"parent":[])"}) {
        auto read = md::read_list_directories(body);
        ASSERT_FALSE(read) << body;
        EXPECT_EQ(read.error(), invalid) << body;
    }
    auto unknown = md::read_create_directory(R"({"parent":[],"name":"a","request_id":"x","mode":7})");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), invalid);

    // The body has the right shape and is 4111 bytes long (12 + 4096 + 3), so its size alone
    // causes the refusal. The exact limit isn't pinned down here.
    const std::string large = R"({"parent":[")" + std::string(4096, 'a') + R"("]})";
    auto too_large = md::read_list_directories(large);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), HttpError::payload_too_large("Backup directory request is too large"));
}

// Columns count from one and point at the offending token: in the first body the opening quote of
// "mode" is the 14th character, and in the third the closing brace is the 24th. With a single
// known key the text drops "one of".
TEST(DirectoryRequests, ReaderTextsNameTheRecordAndItsKeys) {
    auto unknown = json::read<md::CreateDirectory>(R"({"parent":[],"mode":1})");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(),
              "unknown field `mode`, expected one of `parent`, `name`, `request_id` at line 1 column 14");
    auto unknown_list = json::read<md::ListDirectories>(R"({"mode":1})");
    ASSERT_FALSE(unknown_list);
    EXPECT_EQ(unknown_list.error(), "unknown field `mode`, expected `parent` at line 1 column 2");
    auto missing = json::read<md::CreateDirectory>(R"({"parent":[],"name":"a"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `request_id` at line 1 column 24");
    // The type's name is part of the message, so renaming the struct changes this text.
    auto wrong = json::read<md::ListDirectories>("7");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "invalid type: integer `7`, expected struct ListDirectories at line 1 column 1");
}

TEST(DirectoryErrors, EachKindHasOneAnswer) {
    const struct {
        DirectoryError kind;
        // The last value is set for NoSpace alone, which lets a client recognize a full disk
        // without parsing the message.
        HttpError answer;
    } cases[] = {
        {DirectoryError::InvalidNameOrPath, {400, "Invalid backup directory name or path", std::nullopt}},
        {DirectoryError::Unavailable, {403, "Backup directory access is unavailable", std::nullopt}},
        {DirectoryError::InUse, {409, "The backup directory name or request is already in use", std::nullopt}},
        {DirectoryError::LimitExceeded, {413, "Backup directory limit exceeded", std::nullopt}},
        {DirectoryError::NoSpace, {507, "Not enough space for a backup directory", "insufficient_storage"}},
        {DirectoryError::Io, {500, "Unable to access the backup directory", std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(md::directory_http_error(c.kind), c.answer) << c.answer.message;
}

// Codes for things absent, forbidden or unsupported all read as Unavailable. ELOOP and ENOTDIR
// belong there because they are what a no-follow open reports for a link.
TEST(DirectoryErrors, ErrorNumbersMapToKinds) {
    for (int code : {EPERM, ENOENT, EACCES, EXDEV, ENOTDIR, EROFS, ELOOP, ENOSYS, EOPNOTSUPP}) {
        EXPECT_EQ(md::directory_error_from_errno(code), DirectoryError::Unavailable) << code;
    }
    EXPECT_EQ(md::directory_error_from_errno(ENOSPC), DirectoryError::NoSpace);
    EXPECT_EQ(md::directory_error_from_errno(EDQUOT), DirectoryError::NoSpace);
    // EEXIST is a plain I/O failure in general; it means a taken name only when publishing.
    for (int code : {EIO, EEXIST, ENOTEMPTY, EMFILE, EBUSY}) {
        EXPECT_EQ(md::directory_error_from_errno(code), DirectoryError::Io) << code;
    }
    // For the publishing rename, an existing target means somebody else holds the name. Codes
    // without that meaning fall back to the general mapping, as ENOENT and EIO show.
    EXPECT_EQ(md::publish_rename_error(EEXIST), DirectoryError::InUse);
    EXPECT_EQ(md::publish_rename_error(ENOTEMPTY), DirectoryError::InUse);
    EXPECT_EQ(md::publish_rename_error(ENOENT), DirectoryError::Unavailable);
    EXPECT_EQ(md::publish_rename_error(EIO), DirectoryError::Io);
}

}  // namespace
}  // namespace kestrova
