/*
 * Decides whether a shell command that was run covers a required command. Both commands are cut
 * into segments at shell separators, and each segment is split into whitespace tokens with quote
 * characters removed. A required segment is matched when some executed segment has the same
 * tokens, or, for two or more tokens, the same first token and every required token somewhere in
 * it. RequiredCommand tokenizes the requirement once, so MatchedBy can test many executed
 * commands.
 */
#include "evidence/command.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/text.h"

namespace tarnwick::evidence {

namespace {

constexpr std::array<std::string_view, 5> kSeparators = {"&&", "||", ";", "|", "\n"};

void splitInto(std::string_view piece, std::string_view sep, std::vector<std::string>& out) {
  for (size_t start = 0;;) {
    size_t at = piece.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(piece.substr(start));
      return;
    }
    out.emplace_back(piece.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string joinTokens(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& t : tokens) {
    if (!out.empty()) out.push_back(' ');
    out.append(t);
  }
  return out;
}

}  // namespace

std::vector<std::string> commandSegments(std::string_view command) {
  // Each separator in turn splits every piece. Quoting is not considered, so a separator inside
  // quotes splits too.
  std::vector<std::string> pieces{std::string(command)};
  for (std::string_view sep : kSeparators) {
    std::vector<std::string> next;
    for (const std::string& piece : pieces) splitInto(piece, sep, next);
    pieces = std::move(next);
  }
  std::vector<std::string> segments;
  for (const std::string& piece : pieces) {
    std::string_view trimmed = base::TrimSpace(piece);
    // Blank pieces and pieces starting with '#' are dropped, so "cd a; make\n# done" gives "cd a"
    // and "make".
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    segments.emplace_back(trimmed);
  }
  return segments;
}

std::vector<std::string> segmentTokens(std::string_view segment) {
  std::vector<std::string> tokens;
  for (std::string_view field : base::Fields(segment)) {
    std::string token;
    std::copy_if(field.begin(), field.end(), std::back_inserter(token),
                 [](char c) { return c != '"' && c != '\''; });
    // A token made only of quotes, such as '', vanishes.
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  return tokens;
}

namespace {

bool tokensMatch(const std::vector<std::string>& want, const std::vector<std::string>& have) {
  if (want.empty() || have.empty()) return false;
  if (joinTokens(want) == joinTokens(have)) return true;
  // Beyond an exact match, order and extra tokens are ignored. "go test ./..." matches "go test
  // -race ./...", but a one-token requirement such as "make" needs an exact match.
  if (want.size() < 2 || want.front() != have.front()) return false;
  std::unordered_set<std::string_view> present(have.begin(), have.end());
  return std::all_of(want.begin(), want.end(),
                     [&](const std::string& t) { return present.contains(t); });
}

}  // namespace

bool segmentMatches(std::string_view required, std::string_view executed) {
  return tokensMatch(segmentTokens(required), segmentTokens(executed));
}

bool segmentCovered(std::string_view required, const std::vector<std::string>& executed) {
  return std::any_of(executed.begin(), executed.end(),
                     [&](const std::string& e) { return segmentMatches(required, e); });
}

RequiredCommand::RequiredCommand(std::string_view required) {
  for (const std::string& segment : commandSegments(required)) {
    segments_.push_back(segmentTokens(segment));
  }
}

bool RequiredCommand::MatchedBy(std::string_view executed) const {
  // A requirement with no segments is never matched.
  if (segments_.empty()) return false;
  std::vector<std::vector<std::string>> have;
  for (const std::string& segment : commandSegments(executed)) {
    have.push_back(segmentTokens(segment));
  }
  // Every required segment must match some executed segment, in any order, and one executed
  // segment may satisfy several.
  return std::all_of(segments_.begin(), segments_.end(), [&](const auto& want) {
    return std::any_of(have.begin(), have.end(),
                       [&](const auto& h) { return tokensMatch(want, h); });
  });
}

bool CommandMatches(std::string_view required, std::string_view executed) {
  return RequiredCommand(required).MatchedBy(executed);
}

}  // namespace tarnwick::evidence
