/*
 * Turns a chat user's typed reply into answers for a pending question set. parseAskAnswers either
 * reads "key=selection" pairs separated by ";", where the key is a question id or its 1-based
 * number, or, for a single question, takes the whole text as the selection. normalizeAskSelection
 * then splits multi-choice selections at "," and turns option numbers into labels. Every question
 * gets an answer, and those the text does not reach have an empty selection.
 */
#include "bot/ask_answers.h"

#include <charconv>
#include <map>
#include <optional>

#include "base/text.h"

namespace tarnwick::bot {
namespace {

// The option number in part (an optional sign and decimal digits, as Go's Atoi reads it).
std::optional<long long> decimal(std::string_view part) {
  // from_chars rejects a leading "+", so it is removed here first; "+2" reads as 2, while "++2"
  // and "+-2" are refused.
  bool plus = !part.empty() && part.front() == '+';
  if (plus) part.remove_prefix(1);
  if (part.empty() || (plus && (part.front() == '+' || part.front() == '-'))) return std::nullopt;
  long long n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  // Trailing text such as "2a" makes the whole part free text instead of a number.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return n;
}

std::vector<std::string_view> splitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    // Empty pieces are kept: "a,,b" gives "a", "", "b", and a trailing separator gives an empty
    // last piece.
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

std::vector<std::string> normalizeAskSelection(std::string_view selection, const event::AskQuestion& question) {
  std::vector<std::string_view> parts;
  // Single-choice questions keep commas, so free text such as "yes, but" stays one answer.
  if (question.Multi && selection.find(',') != std::string_view::npos) {
    parts = splitAll(selection, ',');
  } else {
    parts = {selection};
  }
  std::vector<std::string> out;
  for (std::string_view raw : parts) {
    std::string_view part = base::TrimSpace(raw);
    if (part.empty()) continue;
    auto n = decimal(part);
    // Numbers out of range stay text: with three options, "0" and "4" are kept as "0" and "4".
    if (n && *n >= 1 && *n <= static_cast<long long>(question.Options.size())) {
      out.push_back(question.Options[static_cast<size_t>(*n - 1)].Label);
    } else {
      out.emplace_back(part);
    }
  }
  return out;
}

std::vector<event::AskAnswer> parseAskAnswers(const std::vector<event::AskQuestion>& questions,
                                              std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (questions.empty()) return {event::AskAnswer{"", {std::string(trimmed)}}};

  std::map<std::string, size_t, std::less<>> byName;
  for (size_t i = 0; i < questions.size(); ++i) {
    // Ids and numbers share one map and later writes win: a question whose id is "2" loses that
    // key to question number 2.
    byName[questions[i].ID] = i;
    byName[std::to_string(i + 1)] = i;
  }
  std::vector<std::vector<std::string>> selected(questions.size());
  // Any "=" switches to pair mode, even for one question, so "x=y" with no matching key answers
  // nothing.
  if (trimmed.find('=') != std::string_view::npos) {
    for (std::string_view part : splitAll(trimmed, ';')) {
      size_t eq = part.find('=');
      // Parts without "=" and parts naming no question are ignored.
      if (eq == std::string_view::npos) continue;
      auto it = byName.find(base::TrimSpace(part.substr(0, eq)));
      if (it == byName.end()) continue;
      // A later pair for the same question replaces the earlier selection.
      selected[it->second] = normalizeAskSelection(base::TrimSpace(part.substr(eq + 1)), questions[it->second]);
    }
  } else if (questions.size() == 1) {
    selected[0] = normalizeAskSelection(trimmed, questions[0]);
  }
  std::vector<event::AskAnswer> answers;
  for (size_t i = 0; i < questions.size(); ++i) answers.push_back({questions[i].ID, std::move(selected[i])});
  return answers;
}

}  // namespace tarnwick::bot
