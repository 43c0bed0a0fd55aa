#include "commands/command_row.hpp"

#include <fmt/format.h>

namespace kestrova::commands::detail {

CommandAnswer answer_from_text(std::string_view text) {
    // The text is our own writer's, so this fails only on a fault of ours; it still answers.
    try {
        return AnswerValue::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(fmt::format("unable to read command answer: {}", error.what()));
    }
}

}  // namespace kestrova::commands::detail
