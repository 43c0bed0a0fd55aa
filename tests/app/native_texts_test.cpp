// The sentences the native side sends for the front end to translate on display are looked up in
// the front end's catalogue by their English words, so each must be a key there, word for word,
// with both Chinese texts. A sentence made from a pattern is checked in the placeholder form the
// catalogue's key uses. Thumbnail reasons are not keys: the library view picks its failure text
// by fragments of the reason, so each reason must lead to the text it is meant to.

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/background_status_texts.hpp"
#include "desktop/library/resource_thumbnail.hpp"
#include "diagnostics/network_performance.hpp"
#include "support/text_files.hpp"
#include "thumbnails/thumbnail_cache.hpp"
#include "thumbnails/thumbnail_fallback.hpp"

namespace kestrova {
namespace {

const std::filesystem::path UI_SOURCE = KESTROVA_UI_SOURCE_DIR;
constexpr std::string_view TRANSLATED_ON_DISPLAY = "Native texts translated on display";

struct CatalogueRow {
    std::string group;
    std::string zh_hans;
    std::string zh_hant;
};

// English key to its row; a missing or malformed catalogue gives an empty map.
std::map<std::string, CatalogueRow> load_catalogue() {
    const auto parsed =
        nlohmann::json::parse(testing::read_text_file(UI_SOURCE / "i18n/catalogue.json"), nullptr, false);
    std::map<std::string, CatalogueRow> rows;
    if (!parsed.is_array()) return rows;
    for (const auto& row : parsed) {
        const auto text = [&](const char* key) { return row.contains(key) ? row[key].get<std::string>() : ""; };
        rows.emplace(text("en"), CatalogueRow{text("group"), text("zh-Hans"), text("zh-Hant")});
    }
    return rows;
}

struct NativeSentence {
    std::string_view name;
    std::string_view text;
    // The catalogue's names for the pattern's "{}" places, in order.
    std::vector<std::string_view> placeholders = {};
};

#define SENTENCE(ns, constant, ...) NativeSentence{#constant, ns::constant, {__VA_ARGS__}}

const std::vector<NativeSentence>& native_sentences() {
    static const std::vector<NativeSentence> sentences = {
        // The environment check's tray_status.
        SENTENCE(app, CLOSE_TO_BACKGROUND_DISABLED),
        SENTENCE(app, CLOSE_TO_BACKGROUND_ACTIVE),
        SENTENCE(app, CLOSE_TO_BACKGROUND_NOT_RUNNING),
        SENTENCE(app, CLOSE_TO_BACKGROUND_WITHOUT_TRAY),
        // The explanation of a close without a tray, a notification of the shell or the page's
        // sheet, and the tray's Quit, whose name the window's control has too.
        SENTENCE(app, CLOSED_WITHOUT_TRAY_TITLE),
        SENTENCE(app, QUIT_WITHOUT_TRAY),
        SENTENCE(app, TRAY_QUIT_TEXT),
        // Its sleep_warning_status.
        SENTENCE(app, SLEEP_PREVENTION_DISABLED),
        SENTENCE(app, SLEEP_PREVENTION_NEEDS_ATTENTION, "detail"),
        SENTENCE(app, SLEEP_PREVENTION_PROTECTING, "count"),
        SENTENCE(app, SLEEP_PREVENTION_WAITING, "count"),
        SENTENCE(app, SLEEP_PREVENTION_IDLE),
        SENTENCE(app, SLEEP_PREVENTION_EXPLAINED),
        // The network check's bottleneck, recommendation and estimated_multiplier.
        SENTENCE(diagnostics::network_texts, UNAVAILABLE_BOTTLENECK),
        SENTENCE(diagnostics::network_texts, UNAVAILABLE_RECOMMENDATION),
        SENTENCE(diagnostics::network_texts, UNAVAILABLE_MULTIPLIER),
        SENTENCE(diagnostics::network_texts, WIRED_BOTTLENECK),
        SENTENCE(diagnostics::network_texts, WIRED_RECOMMENDATION),
        SENTENCE(diagnostics::network_texts, NOT_WIFI_MULTIPLIER),
        SENTENCE(diagnostics::network_texts, WIFI_NOT_STARTED),
        SENTENCE(diagnostics::network_texts, WIFI_FAILED),
        SENTENCE(diagnostics::network_texts, WIFI_UNREADABLE),
        SENTENCE(diagnostics::network_texts, NO_WIFI),
        SENTENCE(diagnostics::network_texts, WIFI_NOT_CONNECTED),
        SENTENCE(diagnostics::network_texts, T1),
        SENTENCE(diagnostics::network_texts, T2),
        SENTENCE(diagnostics::network_texts, T3),
        SENTENCE(diagnostics::network_texts, T4),
        SENTENCE(diagnostics::network_texts, T5),
        SENTENCE(diagnostics::network_texts, T6),
        SENTENCE(diagnostics::network_texts, T7),
        SENTENCE(diagnostics::network_texts, R1),
        SENTENCE(diagnostics::network_texts, R2),
        SENTENCE(diagnostics::network_texts, R3),
        SENTENCE(diagnostics::network_texts, R4),
        SENTENCE(diagnostics::network_texts, R5),
        SENTENCE(diagnostics::network_texts, M1),
        SENTENCE(diagnostics::network_texts, M2),
        SENTENCE(diagnostics::network_texts, M3),
        SENTENCE(diagnostics::network_texts, M4),
    };
    return sentences;
}

#undef SENTENCE

// The pattern with its "{}" places named as the catalogue's key names them; nothing when the
// count of places and names differs.
std::optional<std::string> key_form(const NativeSentence& sentence) {
    std::string key;
    std::string_view rest = sentence.text;
    std::size_t used = 0;
    for (std::size_t at = rest.find("{}"); at != std::string_view::npos; at = rest.find("{}")) {
        if (used == sentence.placeholders.size()) return std::nullopt;
        key.append(rest.substr(0, at)).append("{").append(sentence.placeholders[used++]).append("}");
        rest.remove_prefix(at + 2);
    }
    if (used != sentence.placeholders.size()) return std::nullopt;
    return key.append(rest);
}

TEST(NativeTexts, EverySentenceIsACatalogueKeyWithBothTranslations) {
    const auto catalogue = load_catalogue();
    ASSERT_FALSE(catalogue.empty()) << "the catalogue could not be read from " << UI_SOURCE;
    for (const auto& sentence : native_sentences()) {
        const auto key = key_form(sentence);
        ASSERT_TRUE(key) << sentence.name << ": its places and the table's placeholder names differ";
        const auto row = catalogue.find(*key);
        if (row == catalogue.end()) {
            ADD_FAILURE() << sentence.name << " is no key of the catalogue: \"" << *key << "\"";
            continue;
        }
        EXPECT_FALSE(row->second.zh_hans.empty()) << sentence.name << " has no Simplified Chinese text";
        EXPECT_FALSE(row->second.zh_hant.empty()) << sentence.name << " has no Traditional Chinese text";
    }
}

TEST(NativeTexts, EveryKeyOfTheTranslatedOnDisplayGroupIsSentByTheNativeSide) {
    // The catalogue keeps this one although no path of the network check sends it.
    const std::string unsent =
        "Ethernet removes the computer-side Wi-Fi hop; compared with crowded 2.4 GHz Wi-Fi it can be several times "
        "faster and much steadier.";
    std::set<std::string> sent;
    for (const auto& sentence : native_sentences()) sent.insert(key_form(sentence).value_or(""));

    std::size_t group_size = 0;
    for (const auto& [key, row] : load_catalogue()) {
        if (row.group != TRANSLATED_ON_DISPLAY) continue;
        ++group_size;
        if (key == unsent) continue;
        EXPECT_TRUE(sent.contains(key)) << "the catalogue translates a native sentence nothing sends: \"" << key << "\"";
    }
    EXPECT_GT(group_size, 0u) << "the catalogue has no group \"" << TRANSLATED_ON_DISPLAY << "\"";
}

// The library view's rule, read from its source: the text of the first row one of whose
// fragments the reason contains, else the text for every other reason.
struct ThumbnailClassifier {
    std::vector<std::pair<std::vector<std::string>, std::string>> rows;
    std::string otherwise;

    std::string text_for(std::string_view reason) const {
        for (const auto& [fragments, text] : rows) {
            for (const auto& fragment : fragments) {
                if (reason.find(fragment) != std::string_view::npos) return text;
            }
        }
        return otherwise;
    }
};

ThumbnailClassifier read_thumbnail_classifier() {
    const std::string source = testing::read_text_file(UI_SOURCE / "app/useLibraryThumbnails.js");
    ThumbnailClassifier classifier;
    std::smatch match;
    if (std::regex_search(source, match, std::regex(R"(const UNCHANGED = '([^']*)')"))) classifier.otherwise = match[1];
    const std::size_t begin = source.find("const FAILURE_TEXTS = [");
    const std::size_t end = source.find("\n]", begin);
    if (begin == std::string::npos || end == std::string::npos) return classifier;
    const std::string table = source.substr(begin, end - begin);
    const std::regex row(R"(\[\[([^\]]*)\],\s*'([^']*)'\])");
    const std::regex quoted(R"('([^']*)')");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), row); it != std::sregex_iterator(); ++it) {
        const std::string list = (*it)[1];
        std::vector<std::string> fragments;
        for (auto f = std::sregex_iterator(list.begin(), list.end(), quoted); f != std::sregex_iterator(); ++f) {
            fragments.push_back((*f)[1]);
        }
        classifier.rows.emplace_back(std::move(fragments), (*it)[2]);
    }
    return classifier;
}

TEST(NativeTexts, ThumbnailReasonsLeadToTheFailureTextTheyMean) {
    const std::string moved = "The original file is not available at its recorded backup location.";
    const std::string unsupported =
        "This computer cannot preview this file format. The original file is safe and can still be opened.";
    const std::string unchanged = "Kestrova could not create a preview. The original file is unchanged.";
    const std::vector<std::pair<std::string, std::string>> reasons = {
        {std::string(desktop::THUMBNAIL_NO_FINAL_PATH), moved},
        {std::string(desktop::THUMBNAIL_FILE_UNAVAILABLE), moved},
        {fmt::format(fmt::runtime(thumbnails::THUMBNAIL_FORMAT_UNSUPPORTED), "mov,mp4,m4a,3gp,3g2,mj2"), unsupported},
        {std::string(thumbnails::THUMBNAIL_NOT_DECODED), unchanged},
        {std::string(desktop::THUMBNAIL_MEDIA_TYPE_UNSUPPORTED), unchanged},
        {std::string(desktop::THUMBNAIL_NOT_REGULAR_FILE), unchanged},
    };

    const ThumbnailClassifier classifier = read_thumbnail_classifier();
    ASSERT_FALSE(classifier.rows.empty()) << "the library view's failure texts could not be read";
    ASSERT_EQ(classifier.otherwise, unchanged);
    const auto catalogue = load_catalogue();
    for (const auto& [reason, expected] : reasons) {
        EXPECT_EQ(classifier.text_for(reason), expected) << "reason \"" << reason << "\"";
    }
    for (const auto& text : {moved, unsupported, unchanged}) {
        const auto row = catalogue.find(text);
        ASSERT_NE(row, catalogue.end()) << "no catalogue key \"" << text << "\"";
        EXPECT_FALSE(row->second.zh_hans.empty() || row->second.zh_hant.empty()) << text;
    }
}

}  // namespace
}  // namespace kestrova
