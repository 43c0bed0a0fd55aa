/*
 * Checks that a path or address goes to xdg-open as a single untouched argument, that a start
 * error gets a prefix, and that file URIs are percent-encoded.
 */
#include "platform/system_open.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "platform/recording_launcher.hpp"

namespace kestrova::platform {
namespace {

using testing::Argv;
using testing::SystemOpenTest;

TEST_F(SystemOpenTest, OpenPathWithSystemPassesTheAddressAsOneArgument) {
    ASSERT_TRUE(open_path_with_system("https://example.com/app?a=1&b=$(id)", launcher));
    EXPECT_EQ(launcher.started, (std::vector<Argv>{{"xdg-open", "https://example.com/app?a=1&b=$(id)"}}));
    launcher.start_error = "Permission denied (os error 13)";
    EXPECT_EQ(open_path_with_system("/tmp", launcher).error(), "unable to open path: Permission denied (os error 13)");
}

TEST(FileUri, PercentEncodesAllButUnreservedBytes) {
    // Encoding works on UTF-8 bytes: ü is two bytes and becomes %C3%BC. Slashes stay as
    // separators.
    EXPECT_EQ(file_uri("/a b/ü'x[1]/~n_o-p.jpg"), "file:///a%20b/%C3%BC%27x%5B1%5D/~n_o-p.jpg");
}

}  // namespace
}  // namespace kestrova::platform
