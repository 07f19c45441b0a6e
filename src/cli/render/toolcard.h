// Tool cards: the one-line "● Verb(argument)" shown for a tool call, and the connector
// block that indents what is drawn beneath a card.
#pragma once
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::cli {

/// Tool name to display verb (18), to the argument shown (17) and to a kind (16).
const std::map<std::string, std::string, std::less<>>& toolVerbs();
const std::map<std::string, std::string, std::less<>>& toolKeyArgs();
const std::map<std::string, std::string, std::less<>>& toolKinds();

/// The verb: an MCP tool's own name, the table's verb, or the name itself.
std::string toolDisplayName(std::string_view name);
/// "●" in the colour of the tool's kind.
std::string toolDot(std::string_view name);
/// The argument shown on the card, made safe to draw; "" when there is none.
std::string toolArg(std::string_view name, std::string_view argsJSON);
/// The string elements of a JSON array joined by ", "; "" for anything else.
std::string argList(const nlohmann::json& v);
/// Bold verb, then the argument cut to fit in faint parentheses.
std::string toolHead(std::string_view name, std::string_view arg, int width);
std::string toolCard(std::string_view name, std::string_view argsJSON, int width);
/// The lines under a card: the first after a faint "  ⎿  ", the rest indented by five.
std::string connectorBlock(const std::vector<std::string>& lines);

}  // namespace tarnwick::cli
