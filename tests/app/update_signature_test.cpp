// Package signatures: the configured key's text form, a valid signature, and every way a
// signature or a package can fail to match.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "app/update_fixture.hpp"
#include "app/update_signature.hpp"
#include "common/fault_injection.hpp"
#include "support/scratch_folder.hpp"

namespace kestrova::app_updates {
namespace {

using namespace kestrova::testing;

class UpdateSignature : public ::testing::Test {
protected:
    UpdateSignature() : key_(new_signing_key()) {
        package_ = scratch_ / "package.tar.gz";
        write_text(package_, std::string(3 << 20, 'k') + "end");
        auto parsed = parse_update_public_key(public_key_text(*key_));
        EXPECT_TRUE(parsed) << parsed.error();
        if (parsed) public_key_ = *parsed;
    }

    Result<std::string> verify(const std::string& signature) {
        auto file = sys::open(package_, O_RDONLY);
        EXPECT_TRUE(file);
        return verify_update_signature(file->get(), public_key_, signature);
    }

    ScratchFolder scratch_;
    SigningKey key_;
    std::filesystem::path package_;
    UpdatePublicKey public_key_;
};

TEST_F(UpdateSignature, TheKeyTextHasTheConfiguredLength) {
    EXPECT_EQ(public_key_text(*key_).size(), 152u);
    for (const char* text : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) {
        EXPECT_FALSE(parse_update_public_key(text)) << text;
    }
}

TEST_F(UpdateSignature, AcceptsTheSignersSignatureAndNothingElse) {
    const std::string signature = sign(package_, *key_);
    // What the signature covers besides the package comes back for the caller to check.
    EXPECT_EQ(verify(signature), release_comment("1.1.0"));

    // The file's offset is not used: a package read to its end still verifies.
    auto file = sys::open(package_, O_RDONLY);
    ASSERT_TRUE(file);
    ::lseek(file->get(), 0, SEEK_END);
    EXPECT_TRUE(verify_update_signature(file->get(), public_key_, signature));

    const SigningKey other = new_signing_key();
    const auto by_other = verify(sign(package_, *other));
    ASSERT_FALSE(by_other);
    EXPECT_EQ(by_other.error(), "update signature was made with another key");

    // Another key that claims this key's id.
    auto other_key = parse_update_public_key(public_key_text(*other));
    ASSERT_TRUE(other_key);
    other_key->key_id = public_key_.key_id;
    auto reader = sys::open(package_, O_RDONLY);
    const auto claimed = verify_update_signature(reader->get(), *other_key, signature);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error(), "update signature does not match the package");

    write_text(package_, std::string(3 << 20, 'k') + "enD");
    const auto changed = verify(signature);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "update signature does not match the package");
}

TEST_F(UpdateSignature, RefusesMalformedAndUnprehashedSignatures) {
    const std::string signature = sign(package_, *key_);
    // The decoded file, to take apart.
    const auto decode = [](const std::string& text) {
        std::string out;
        BIO* b64 = BIO_new(BIO_f_base64());
        BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
        BIO* source = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        BIO_push(b64, source);
        char buffer[512];
        int got = 0;
        while ((got = BIO_read(b64, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(got));
        BIO_free_all(b64);
        return out;
    };
    const auto encode = [](const std::string& text) {
        std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        out.resize(static_cast<std::size_t>(n));
        return out;
    };
    const std::string file = decode(signature);
    ASSERT_TRUE(file.starts_with("untrusted comment: "));
    const auto replaced = [&](std::string from, std::string to) {
        std::string copy = file;
        copy.replace(copy.find(from), from.size(), to);
        return encode(copy);
    };
    // The second line starts with the Base64 of "ED": "RU"; the legacy form "Ed" gives "RW".
    const std::string cases[] = {
        "",
        "%%%%",
        signature.substr(0, signature.size() - 8),
        replaced("\nRU", "\nRW"),
        replaced("\ntrusted comment: ", "\ntrusted comment: altered "),
        replaced("\ntrusted comment: ", "\ncomment: "),
        encode(file.substr(0, file.find("\ntrusted comment: ") + 1)),
    };
    for (const auto& text : cases) EXPECT_FALSE(verify(text)) << text;
    // The untrusted comment is not signed, and the final line end is optional.
    EXPECT_TRUE(verify(replaced("untrusted comment: ", "untrusted comment: altered ")));
    EXPECT_TRUE(verify(encode(file.substr(0, file.size() - 1))));
}

}  // namespace
}  // namespace kestrova::app_updates
