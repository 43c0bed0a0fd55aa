// Command answers reach the page with their keys in the order the command gave them: a record's
// in its declared field order (as its files hold it), a value built by hand in the order it was
// built, a receiver's answer as it came.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app_updates.hpp"
#include "app/application_rows.hpp"
#include "commands/command_fixture.hpp"
#include "commands/command_row.hpp"
#include "common/json_record.hpp"
#include "desktop/receivers/backup_space_receivers.hpp"
#include "desktop/status/backup_space_local_status.hpp"
#include "desktop/status/desktop_status.hpp"
#include "desktop/status/pairing_metadata.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::app {
namespace {

using commands::AnswerValue;
using commands::CommandMode;
using commands::NoArguments;

template <class T>
std::vector<std::string> declared_keys() {
    const auto& names = json::detail::record_key_names<T>;
    return {names.begin(), names.end()};
}

// The keys of the object in `text` at `index` of an array answer (or of the answer itself), as
// they stand in the text.
std::vector<std::string> keys_in(const std::string& text, std::optional<std::size_t> index) {
    const AnswerValue value = AnswerValue::parse(text);
    const AnswerValue& object = index ? value.at(*index) : value;
    std::vector<std::string> keys;
    for (const auto& [key, member] : object.items()) keys.push_back(key);
    return keys;
}

constexpr commands::CommandRow HAND_BUILT_ROWS[] = {
    commands::row("test_hand_built", CommandMode::sync,
                  [](const NoArguments&) {
                      return AnswerValue{{"zone", 1}, {"alpha", {{"y", true}, {"b", false}}}, {"middle", nullptr}};
                  }),
    // Stands for a receiver's answer passed through: an untyped value, its keys in byte order.
    commands::row("test_untyped", CommandMode::sync,
                  [](const NoArguments&) { return nlohmann::json{{"zone", 1}, {"alpha", 2}}; }),
};

class AnswerOrder : public testing::CommandTest {
protected:
    AnswerOrder() { install_application_state(*state, {.version = "1.0.0", .arguments = arguments}); }
};

TEST_F(AnswerOrder, AnswersKeepTheKeyOrderTheCommandGave) {
    const std::filesystem::path folder = scratch / "space-a";
    std::filesystem::create_directories(folder);
    settings::DesktopSettings stored = settings::DesktopSettings::defaults();
    stored.backup_spaces.push_back({.id = "space-a", .name = "Photos", .path = folder.string()});
    ASSERT_TRUE(settings::write_desktop_settings(settings::normalize_desktop_settings(stored)));
    const auto started = desktop::ensure_backup_space_receiver_at("space-a", state->receiver_sessions,
                                                                  state->receiver_session, state->tray_runtime,
                                                                  &state->default_receiver, "127.0.0.1");
    ASSERT_TRUE(started) << started.error();

    struct Case {
        std::string command;
        nlohmann::json args;
        std::span<const commands::CommandRow> table;
        std::optional<std::size_t> index;  // an array answer: the element looked at
        std::vector<std::string> keys;
    };
    const nlohmann::json space = {{"spaceId", "space-a"}};
    const std::vector<Case> cases = {
        {"backup_space_local_statuses", {}, commands::command_rows(), 0,
         declared_keys<desktop::BackupSpaceLocalStatus>()},
        {"refresh_backup_space_pairing", space, commands::command_rows(), {},
         declared_keys<desktop::ReceiverPairingMetadata>()},
        {"set_backup_space_pairing_invitation", {{"spaceId", "space-a"}, {"active", true}}, commands::command_rows(),
         {}, declared_keys<desktop::ReceiverPairingMetadata>()},
        {"desktop_status", {}, commands::command_rows(), {}, declared_keys<desktop::DesktopStatus>()},
        {"desktop_settings", {}, commands::command_rows(), {}, declared_keys<settings::DesktopSettings>()},
        {"check_for_app_update", {}, application_rows(), {}, declared_keys<app_updates::AppUpdateCheckResult>()},
        {"test_hand_built", {}, HAND_BUILT_ROWS, {}, {"zone", "alpha", "middle"}},
        {"test_untyped", {}, HAND_BUILT_ROWS, {}, {"alpha", "zone"}},
    };
    for (const Case& c : cases) {
        const auto invocation = call(c.command, c.args.is_null() ? nlohmann::json::object() : c.args, c.table);
        ASSERT_TRUE(invocation.answer && *invocation.answer) << c.command << ": " << invocation.error();
        EXPECT_EQ(keys_in(invocation.text(), c.index), c.keys) << c.command << ": " << invocation.text();
    }
    // Nested values keep theirs too.
    EXPECT_EQ(call("test_hand_built", {}, HAND_BUILT_ROWS).text(),
              R"({"zone":1,"alpha":{"y":true,"b":false},"middle":null})");
}

}  // namespace
}  // namespace kestrova::app
