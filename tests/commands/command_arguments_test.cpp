// Taking a command's parameters: every kind of JSON argument, the texts of a bad or missing
// one, optional keys, and the exact, whole-name lookup.

#include "commands/command_arguments.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/command_fixture.hpp"
#include "commands/command_row.hpp"
#include "common/library_listing_filters.hpp"
#include "settings/desktop_settings.hpp"

namespace kestrova::commands {
namespace {

using ::testing::StartsWith;

// Runs commands with JSON arguments and compares the answer or the exact refusal text, so the
// wording of errors is as fixed here as the values are. The fixture sends arguments through a
// one-row table whose body echoes them back as JSON; that row takes this record, which pairs three
// required members with four optional ones. Tests start from a smallest accepted object and change
// single keys, so a refusal can be traced to that change. Later tests use the real table instead,
// and the last one calls the argument reader directly, without table or fixture.
struct EveryKind {
    std::string text;
    bool flag = false;
    std::uint32_t count = 0;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> title;
    std::optional<std::vector<std::string>> ids;
    std::optional<settings::DesktopSettings> settings;
};

// The overload is chosen by the type_identity tag alone, so the record's description is found from
// the type and no EveryKind object is needed.
constexpr auto json_record(std::type_identity<EveryKind>) {
    using T = EveryKind;
    using json::field;
    // The order of these fields matters: it is the order in which bad keys are reported, which
    // TheFirstBadKeyInTheCommandsOrderIsReported relies on.
    return json::record<T>("EveryKind", field("text", &T::text), field("flag", &T::flag), field("count", &T::count),
                           field("limit", &T::limit), field("title", &T::title), field("ids", &T::ids),
                           field("settings", &T::settings));
}

// Echoes what it was given, so a test sees each value as the body got it.
constexpr CommandRow EVERY_KIND[] = {
    row("every_kind", CommandMode::sync,
        [](const EveryKind& a) {
            // An empty optional is echoed as null, so the tests can tell it from a given value.
            // Settings are reduced to one number, with 0 standing for no settings at all; a test
            // that gives settings must therefore use another number, such as 3.
            return nlohmann::json{{"text", a.text},
                                  {"flag", a.flag},
                                  {"count", a.count},
                                  {"limit", a.limit ? nlohmann::json(*a.limit) : nlohmann::json(nullptr)},
                                  {"title", a.title ? nlohmann::json(*a.title) : nlohmann::json(nullptr)},
                                  {"ids", a.ids ? nlohmann::json(*a.ids) : nlohmann::json(nullptr)},
                                  {"parallelism", a.settings ? a.settings->transfer_parallelism : 0}};
        }),
};

class ArgumentTest : public testing::CommandTest {
protected:
    // Passing the table makes the fixture's call look only in EVERY_KIND, and it waits for the
    // answer before it returns.
    testing::Invocation every_kind(nlohmann::json args) { return call("every_kind", std::move(args), EVERY_KIND); }
};

// Holds just the three required keys, each with a valid value. It builds a new object at every
// call, so a test may change its copy freely.
nlohmann::json minimal() { return {{"text", "a"}, {"flag", true}, {"count", 7}}; }

// Takes the object by value and returns it, so calls can be nested to spoil several keys at once.
// An existing key is overwritten, a new one is added.
nlohmann::json with(nlohmann::json args, const std::string& key, nlohmann::json value) {
    args[key] = std::move(value);
    return args;
}

TEST_F(ArgumentTest, OptionalKeysAbsentOrNullGiveNone) {
    // This answer is also the yardstick for the null case below.
    const auto absent = every_kind(minimal());
    ASSERT_TRUE(absent.answer && *absent.answer) << absent.error();
    EXPECT_EQ(absent.value(), (nlohmann::json{{"text", "a"},
                                              {"flag", true},
                                              {"count", 7},
                                              {"limit", nullptr},
                                              {"title", nullptr},
                                              {"ids", nullptr},
                                              {"parallelism", 0}}));

    // A key that is present with null must give the same answer as a key left out, and a key the
    // record does not name must change nothing. Both are checked at once by comparing with the
    // earlier answer rather than a second literal.
    nlohmann::json nulls = minimal();
    for (const char* key : {"limit", "title", "ids", "settings"}) nulls[key] = nullptr;
    nulls["unknown"] = "ignored";
    EXPECT_EQ(every_kind(nulls).value(), absent.value());

    nlohmann::json given = minimal();
    // 4294967295 is 2^32 - 1, the largest value a u32 holds. The next number up is refused in the
    // test of bad arguments, so the two tests pin both sides of the limit.
    given["limit"] = 4294967295u;
    given["title"] = "Pick";
    // Two plain strings in braces become a JSON array, while the nested pair on the next line
    // becomes an object with one key.
    given["ids"] = {"a", "b"};
    given["settings"] = {{"transfer_parallelism", 3}};
    const auto value = every_kind(given).value();
    EXPECT_EQ(value["limit"], 4294967295u);
    EXPECT_EQ(value["title"], "Pick");
    EXPECT_EQ(value["ids"], (nlohmann::json{"a", "b"}));
    EXPECT_EQ(value["parallelism"], 3);
}

TEST_F(ArgumentTest, ABadArgumentOfEachKindIsRejectedNamingKeyAndCommand) {
    struct Case {
        std::string key;
        nlohmann::json value;  // discarded: the key is removed
        std::string reason;
    };
    // A marker compared by value: a case holding this text erases its key instead of setting it.
    // No case can therefore send this very text as an argument.
    const nlohmann::json removed = "<removed>";
    // For the required text, a missing key and a null are different errors, though for optional
    // keys both mean none. Numbers are tested just outside their range: 4294967296 for u32 and 256
    // for u8. Errors inside settings or ids still name the outer key; a bad transfer_parallelism
    // is reported under `settings`.
    const std::vector<Case> cases = {
        {"text", removed, "command every_kind missing required key text"},
        {"text", 5, "invalid type: integer `5`, expected a string"},
        {"text", nullptr, "invalid type: null, expected a string"},
        {"flag", removed, "command every_kind missing required key flag"},
        {"flag", "yes", "invalid type: string \"yes\", expected a boolean"},
        {"count", -1, "invalid value: integer `-1`, expected u32"},
        {"count", 4294967296u, "invalid value: integer `4294967296`, expected u32"},
        {"count", 1.5, "invalid type: floating point `1.5`, expected u32"},
        {"limit", -1, "invalid value: integer `-1`, expected u32"},
        {"limit", "10", "invalid type: string \"10\", expected u32"},
        {"title", false, "invalid type: boolean `false`, expected a string"},
        {"ids", "a", "invalid type: string \"a\", expected a sequence"},
        {"ids", {"a", 1}, "invalid type: integer `1`, expected a string"},
        {"settings", "{}", "invalid type: string \"{}\", expected struct DesktopSettings"},
        {"settings", {{"transfer_parallelism", 256}}, "invalid value: integer `256`, expected u8"},
        {"settings", {{"backup_spaces", {{{"id", 1}}}}}, "invalid type: integer `1`, expected a string"},
    };
    for (const Case& c : cases) {
        // Starting afresh for each case leaves exactly one key bad, so the key named in the error
        // can only be the one under test.
        nlohmann::json args = minimal();
        if (c.value == removed) args.erase(c.key);
        else args[c.key] = c.value;
        const auto invocation = every_kind(args);
        // A refused argument still counts as handled: the name was found and the refusal is its
        // answer. Stopping here also keeps a missing answer from showing up as an empty error
        // text.
        ASSERT_TRUE(invocation.handled && invocation.answer) << c.key;
        // Only the beginning is compared, so any position text after the reason is left open. For
        // text = 5 it must begin with "invalid args `text` for command `every_kind`: invalid type:
        // integer `5`, expected a string".
        EXPECT_THAT(invocation.error(),
                    StartsWith(fmt::format("invalid args `{}` for command `every_kind`: {}", c.key, c.reason)))
            << c.key << " = " << c.value.dump();
    }
}

TEST_F(ArgumentTest, TheFirstBadKeyInTheCommandsOrderIsReported) {
    // Three keys are wrong: count and ids have bad types and flag is gone. The record lists flag
    // before the other two, so flag is reported. The JSON object itself keeps its keys sorted,
    // with count first, so following the object's order would give a different error.
    nlohmann::json args = with(with(minimal(), "count", "seven"), "ids", 3);
    args.erase("flag");
    EXPECT_EQ(every_kind(args).error(),
              "invalid args `flag` for command `every_kind`: command every_kind missing required key flag");
    // Arguments that are no object at all: every required key is missing.
    EXPECT_EQ(every_kind(nlohmann::json::array()).error(),
              "invalid args `text` for command `every_kind`: command every_kind missing required key text");
}

TEST_F(ArgumentTest, TheTablesRowsTakeTheirArgumentsTheSameWay) {
    // No table is passed from here on, so these calls go through the real one. spaceId is given,
    // which leaves active as the missing key.
    EXPECT_EQ(call("set_backup_space_pairing_invitation", {{"spaceId", "space-1"}}).error(),
              "invalid args `active` for command `set_backup_space_pairing_invitation`: command "
              "set_backup_space_pairing_invitation missing required key active");
    EXPECT_EQ(call("save_desktop_settings", {{"knownBackupSpaceIds", nlohmann::json::array()}}).error(),
              "invalid args `settings` for command `save_desktop_settings`: command save_desktop_settings missing "
              "required key settings");
    // The settings object is empty, yet the complaint is about the text standing where a list
    // belongs.
    EXPECT_THAT(call("save_desktop_settings", {{"settings", nlohmann::json::object()}, {"knownBackupSpaceIds", "a"}})
                    .error(),
                StartsWith("invalid args `knownBackupSpaceIds` for command `save_desktop_settings`: invalid type: "
                           "string \"a\", expected a sequence"));
    // The text "true" is not converted to a boolean.
    EXPECT_THAT(call("ensure_local_receiver", {{"backupRoot", "/x"}, {"directoryOpened", "true"}}).error(),
                StartsWith("invalid args `directoryOpened` for command `ensure_local_receiver`: invalid type: "
                           "string \"true\", expected a boolean"));

    // Without knownBackupSpaceIds the save runs and answers the settings as stored.
    std::filesystem::create_directories(scratch / "photos");
    // No backup_root is given here, only one space with its path.
    const nlohmann::json settings = {
        {"backup_root_confirmed", true},
        {"backup_spaces", {{{"id", "space-1"}, {"name", "Photos"}, {"path", (scratch / "photos").string()}}}}};
    const auto saved = call("save_desktop_settings", {{"settings", settings}});
    ASSERT_TRUE(saved.answer && *saved.answer) << saved.error();
    // The answer carries a backup_root that was never sent: it equals the path of the only space.
    // So the answer is more than an echo of the request.
    EXPECT_EQ(saved.value()["backup_root"], (scratch / "photos").string());
    EXPECT_EQ(saved.value()["backup_spaces"][0]["id"], "space-1");
    // Reading the settings back through a second command, on the same managed state, must give
    // what the save answered.
    EXPECT_EQ(call("desktop_settings").value(), saved.value());
}

TEST_F(ArgumentTest, OnlyTheExactWholeNameIsHandled) {
    for (const char* name : {"Desktop_name", "desktop_name ", " desktop_name", "desktop_nam", "DESKTOP_NAME", "",
                             "desktop_name\n",
                             // Commands whose bodies are still to come have no row; the
                             // application's rows are not the table's.
                             "reveal_main_window", "check_for_app_update", "desktop_environment_check"}) {
        bool resolved = false;
        // Calls invoke directly, since what matters is both its return value and whether the
        // callback ran. For an unknown name it must return false and leave the callback alone.
        EXPECT_FALSE(invoke(name, nlohmann::json::object(), context(), [&](CommandAnswer) { resolved = true; }))
            << name;
        EXPECT_FALSE(resolved) << name;
    }
    // desktop_name ignores whatever it is given.
    EXPECT_EQ(call("desktop_name", {{"spaceId", 3}}).value(), "Kestrova Desktop");
    // Null in place of an argument object is accepted too, as this command has no key to miss.
    EXPECT_EQ(call("desktop_name", nullptr).value(), "Kestrova Desktop");
}

// The library listing's filters, read from the camelCase keys the front end sends.
TEST(ListingFilterArguments, ReadIntoTheOneRecordWithTheReadersTexts) {
    // In the case with two bad keys, offset sorts before sort in the JSON object, but sort must be
    // reported because the record's order decides. The query " beach " must keep its spaces.
    const struct {
        const char* name;
        nlohmann::json args;
        std::optional<LibraryListingFilters> filters;  // none: refused with `error`
        std::string error;
    } cases[] = {
        {"nothing given", nlohmann::json::object(), LibraryListingFilters{}, ""},
        {"every filter",
         {{"status", "verified"}, {"devicePresence", "removed"}, {"resourceKind", "video"}, {"sort", "size"},
          {"deviceId", "phone-1"}, {"query", " beach "}, {"limit", 10}, {"offset", 20}},
         LibraryListingFilters{.status = "verified", .device_presence = "removed", .resource_kind = "video",
                               .sort = "size", .device_id = "phone-1", .query = " beach ", .limit = 10, .offset = 20},
         ""},
        {"nulls are none, snake_case keys are not the filters'",
         {{"status", nullptr}, {"limit", nullptr}, {"device_id", "phone-1"}, {"kind", "photo"}},
         LibraryListingFilters{}, ""},
        {"a count as text", {{"limit", "10"}}, std::nullopt,
         "invalid args `limit` for command `receiver_library_resources`: invalid type: string \"10\", expected u32 at "
         "line 1 column 1"},
        {"a text as a number", {{"resourceKind", 1}}, std::nullopt,
         "invalid args `resourceKind` for command `receiver_library_resources`: invalid type: integer `1`, expected a "
         "string at line 1 column 1"},
        {"the first bad key in the record's order", {{"offset", -1}, {"sort", false}}, std::nullopt,
         "invalid args `sort` for command `receiver_library_resources`: invalid type: boolean `false`, expected a "
         "string at line 1 column 1"},
    };
    for (const auto& c : cases) {
        // The command name is passed along because the error texts quote it.
        const auto taken = take_arguments<LibraryListingFilters>("receiver_library_resources", c.args);
        if (c.filters) {
            ASSERT_TRUE(taken) << c.name << ": " << taken.error();
            EXPECT_EQ(*taken, *c.filters) << c.name;
        } else {
            ASSERT_FALSE(taken) << c.name;
            EXPECT_EQ(taken.error(), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace kestrova::commands
