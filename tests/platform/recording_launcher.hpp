#pragma once
// A launcher that records what it is asked to start instead of starting it, and the fixture
// of the tests that open things through one.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_launcher.hpp"

namespace kestrova::testing {

using Argv = std::vector<std::string>;

// The file manager answers ShowItems unless told otherwise; a start error fails every start.
class RecordingLauncher final : public platform::SystemLauncher {
public:
    std::vector<Argv> started;
    std::vector<Argv> ran;
    std::set<std::string> programs;
    std::optional<std::string> start_error;
    bool file_manager_answers = true;

    Status start(const Argv& argv) override {
        started.push_back(argv);
        if (start_error) return fail(*start_error);
        return {};
    }
    Result<bool> run_quietly(const Argv& argv, std::chrono::milliseconds) override {
        ran.push_back(argv);
        return file_manager_answers;
    }
    bool has_program(std::string_view name) override { return programs.contains(std::string(name)); }
};

// The opening tests of the platform folder: a fresh recording launcher each.
class SystemOpenTest : public ::testing::Test {
protected:
    RecordingLauncher launcher;
};

}  // namespace kestrova::testing
