#pragma once
// The check every export and bundle test makes: none of the secrets a setup saw (tokens,
// pairing codes, key fingerprints, device names, paths, digests) occurs in what was written.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kestrova::testing {

// One failure per secret found in `text`, showing where it stands; `what` names the text.
inline void expect_no_secret_in(std::string_view text, const std::vector<std::string>& secrets, std::string_view what) {
    for (const std::string& secret : secrets) {
        ASSERT_FALSE(secret.empty()) << "an empty secret would match anything";
        const auto at = text.find(secret);
        EXPECT_EQ(at, std::string_view::npos)
            << what << " holds " << secret << ": " << text.substr(at < 200 ? 0 : at - 200, 300);
    }
}

}  // namespace kestrova::testing
