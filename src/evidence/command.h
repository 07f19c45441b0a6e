// Whether an executed shell command line covers a required one: tolerant of a leading
// `cd`, extra flags, swapped quotes and further commands on the line, strict about the
// program being run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::evidence {

/// True when every segment of the required command is matched by some segment of the
/// executed command. A required line without segments (blank or comments only) gives
/// false.
bool CommandMatches(std::string_view required, std::string_view executed);

/// A required command split into tokenised segments once, for matching against many
/// executed commands.
class RequiredCommand {
 public:
  explicit RequiredCommand(std::string_view required);
  /// CommandMatches(required, executed).
  bool MatchedBy(std::string_view executed) const;

 private:
  std::vector<std::vector<std::string>> segments_;
};

/// Splits at "&&", "||", ";", "|" and line feeds, in that order and without regard to
/// quoting; trims each piece and drops empty pieces and comments ("#...").
std::vector<std::string> commandSegments(std::string_view command);

/// Splits at runs of white space and removes every quote character; drops empty tokens.
std::vector<std::string> segmentTokens(std::string_view segment);

/// Same tokens joined; or, for a requirement of two tokens or more, the same first token
/// and every required token among the executed ones.
bool segmentMatches(std::string_view required, std::string_view executed);

/// Some executed segment matches the required one.
bool segmentCovered(std::string_view required, const std::vector<std::string>& executed);

}  // namespace tarnwick::evidence
