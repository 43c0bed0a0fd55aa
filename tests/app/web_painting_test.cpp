// When the web processes are told to paint on the CPU: only where GL can be nothing but software,
// and never over a choice already made in the environment.

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/web_painting.hpp"
#include "support/scratch_folder.hpp"
#include "support/text_files.hpp"

namespace kestrova::app {
namespace {

namespace fs = std::filesystem;

// Device folders as /dev/dri looks on different machines (plain files stand in for the nodes).
fs::path dri_with(const kestrova::testing::ScratchFolder& scratch, const std::string& name,
                  std::initializer_list<const char*> nodes) {
    const fs::path folder = scratch / name;
    // Present in every folder made here, so even the "empty" one has an entry, and that entry must
    // not count as a render node.
    fs::create_directories(folder / "by-path");
    for (const char* node : nodes) kestrova::testing::write_text_file(folder / node, "");
    return folder;
}

// Without a render node, GL is software whatever the variable says; with one, the variable
// decides.
TEST(WebPainting, GlIsSoftwareWithoutARenderNodeOrWhenMesaIsToldSo) {
    kestrova::testing::ScratchFolder scratch;
    const fs::path gpu = dri_with(scratch, "gpu", {"card0", "renderD128"});
    // The first render node need not be renderD128: a machine with only the second one still
    // counts as having a GPU.
    const fs::path second_gpu_only = dri_with(scratch, "second", {"card1", "renderD129"});
    const fs::path display_only = dri_with(scratch, "display-only", {"card0"});
    const fs::path empty = dri_with(scratch, "empty", {});
    const fs::path missing = scratch / "no-dri";

    struct Case {
        fs::path dri;
        const char* always_software;
        bool software;
    };
    // The variable can only force software: "0" with no device folder still gives true. Accepted
    // words match in any case but as a whole, so "11" does not count as "1", and an empty value
    // counts as unset.
    for (const auto& [dri, always_software, software] : {
             Case{gpu, nullptr, false}, Case{second_gpu_only, nullptr, false}, Case{display_only, nullptr, true},
             Case{empty, nullptr, true}, Case{missing, nullptr, true},
             Case{gpu, "1", true}, Case{gpu, "TRUE", true}, Case{gpu, "yes", true}, Case{gpu, "y", true},
             Case{gpu, "0", false}, Case{gpu, "false", false}, Case{gpu, "", false}, Case{gpu, "11", false},
             Case{missing, "0", true},
         }) {
        EXPECT_EQ(gl_is_software(dri, always_software), software)
            << dri.filename() << " LIBGL_ALWAYS_SOFTWARE=" << (always_software ? always_software : "(unset)");
    }
}

// Keeps the two variables as the test found them.
struct WebPaintingChoice : ::testing::Test {
    kestrova::testing::ScratchFolder scratch;
    // Both values are read while the members are initialised, before the constructor's body unsets
    // the variables.
    std::optional<std::string> cpu = read(CPU_PAINTING_VARIABLE);
    std::optional<std::string> software = read("LIBGL_ALWAYS_SOFTWARE");

    WebPaintingChoice() {
        ::unsetenv(CPU_PAINTING_VARIABLE);
        ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
    }
    ~WebPaintingChoice() override {
        restore(CPU_PAINTING_VARIABLE, cpu);
        restore("LIBGL_ALWAYS_SOFTWARE", software);
    }
    // Copies the value, since the pointer from getenv may not outlive a later setenv or unsetenv.
    // An empty optional keeps "unset" apart from "set to nothing".
    static std::optional<std::string> read(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        // A variable that was unset must be removed again, because an empty one would count as a
        // choice.
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
};

// True means that the call itself chose CPU painting and set the variable to "1". With a GPU it
// returns false and leaves the variable unset.
TEST_F(WebPaintingChoice, CpuPaintingOnlyForSoftwareGl) {
    EXPECT_FALSE(choose_web_painting(dri_with(scratch, "gpu", {"card0", "renderD128"})));
    EXPECT_EQ(read(CPU_PAINTING_VARIABLE), std::nullopt);

    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    EXPECT_TRUE(choose_web_painting(dri_with(scratch, "gpu-forced", {"card0", "renderD128"})));
    EXPECT_EQ(read(CPU_PAINTING_VARIABLE), "1");

    ::unsetenv(CPU_PAINTING_VARIABLE);
    ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
    // The variables had to be cleared first: the "1" written by the previous call would now pass
    // for a choice made in the environment, and the result would be false.
    EXPECT_TRUE(choose_web_painting(scratch / "no-dri"));
    EXPECT_EQ(read(CPU_PAINTING_VARIABLE), "1");
}

// Being set is what counts, not the value. Even "1", which the call would have written itself,
// gives false, and an empty value is left empty.
TEST_F(WebPaintingChoice, AChoiceInTheEnvironmentStands) {
    for (const char* chosen : {"0", "1", ""}) {
        ::setenv(CPU_PAINTING_VARIABLE, chosen, 1);
        EXPECT_FALSE(choose_web_painting(scratch / "no-dri")) << chosen;
        EXPECT_EQ(read(CPU_PAINTING_VARIABLE), chosen);
    }
}

}  // namespace
}  // namespace kestrova::app
