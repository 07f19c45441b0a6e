/*
 * Implements the ask tool. Execute decodes the model's JSON arguments into raw questions, then
 * validates and trims them into event questions with ids q1, q2 and so on. It hands them to the
 * asker found in the call context and renders the answers as one text for the model. Decoding
 * stops at the first type mismatch reported to the ArgReader, and validation returns the first
 * rule broken, numbered from 1. When no asker is present the tool returns kAskFallback instead of
 * failing, so a run with nobody to answer keeps going.
 */
#include "agent/ask_tool.h"

#include <map>

#include <fmt/format.h>

#include "agent/agent_internal.h"
#include "agent/call_context.h"
#include "tool/args.h"
#include "base/text.h"

namespace tarnwick::agent {
namespace {

constexpr std::string_view kAskDescription =
    "Ask the user one or more multiple-choice questions. Use it only for a decision that is "
    "genuinely the user's and cannot be settled from the request, the code or sensible "
    "defaults. The front end shows the options and the user's choices come back to you. "
    "Prefer it over asking in prose for real forks (approach, library, scope); do not use it "
    "where an obvious default exists. Tool-approval modes such as YOLO do not answer these "
    "questions for the user. Each question has a short `header` (a tab label), the "
    "`question` text, 2-4 `options` (each a `label` and an optional `description`; put a "
    "recommended option first) and `multiSelect` when more than one may apply.";

// The bounds stated here (one to four questions, two to four options) guide the model; the code
// below enforces only a non-blank question, at least two options and distinct non-blank labels.
constexpr std::string_view kAskSchema = R"({
  "type": "object",
  "properties": {
    "questions": {
      "type": "array",
      "minItems": 1,
      "maxItems": 4,
      "description": "1-4 questions to ask together.",
      "items": {
        "type": "object",
        "properties": {
          "header": {"type": "string", "description": "Very short label for the question (a tab title), e.g. \"Library\"."},
          "question": {"type": "string", "description": "The full question to ask."},
          "options": {
            "type": "array",
            "minItems": 2,
            "maxItems": 4,
            "description": "The choices. Put any recommended option first.",
            "items": {
              "type": "object",
              "properties": {
                "label": {"type": "string", "description": "The choice text (concise)."},
                "description": {"type": "string", "description": "Optional one-line explanation of the choice."}
              },
              "required": ["label"]
            }
          },
          "multiSelect": {"type": "boolean", "description": "Allow selecting more than one option."}
        },
        "required": ["question", "header", "options"]
      }
    }
  },
  "required": ["questions"]
})";

// One option as decoded, untrimmed; an absent or null key leaves its string empty.
struct RawOption {
  std::string Label;
  std::string Description;
};
// One question as decoded, before validation; Multi stays false when multiSelect is absent or
// null.
struct RawQuestion {
  std::string Header;
  std::string Question;
  std::vector<RawOption> Options;
  bool Multi = false;
};

// Reads a string member of a nested object with the decoder's key and type rules.
bool nestedString(tool::ArgReader& r, const nlohmann::json& obj, const char* key, std::string& out) {
  // An absent or null key counts as not set and succeeds, leaving out unchanged; any other
  // non-string is reported to r and returns false so the caller stops.
  const nlohmann::json* it = tool::FindKey(obj, key);
  if (!it || it->is_null()) return true;
  if (!it->is_string()) {
    r.Mismatch(key, *it, "string");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool decodeOption(tool::ArgReader& r, const nlohmann::json& v, RawOption& o) {
  // A null option yields an empty RawOption, which validate then rejects for its missing label.
  if (v.is_null()) return true;
  if (!v.is_object()) {
    r.Mismatch("options", v, "object");
    return false;
  }
  return nestedString(r, v, "label", o.Label) && nestedString(r, v, "description", o.Description);
}

bool decodeQuestion(tool::ArgReader& r, const nlohmann::json& v, RawQuestion& q) {
  // A null question yields an empty RawQuestion, which validate rejects with "a question and at
  // least two options are required".
  if (v.is_null()) return true;
  if (!v.is_object()) {
    r.Mismatch("questions", v, "object");
    return false;
  }
  if (!nestedString(r, v, "header", q.Header) || !nestedString(r, v, "question", q.Question)) {
    return false;
  }
  if (const nlohmann::json* it = tool::FindKey(v, "multiSelect"); it && !it->is_null()) {
    // Only a JSON boolean is accepted, so a string such as "true" is a mismatch.
    if (!it->is_boolean()) {
      r.Mismatch("multiSelect", *it, "bool");
      return false;
    }
    q.Multi = it->get<bool>();
  }
  const nlohmann::json* it = tool::FindKey(v, "options");
  // Missing options leave the list empty, and validate then fails for having fewer than two.
  if (!it || it->is_null()) return true;
  if (!it->is_array()) {
    r.Mismatch("options", *it, "array");
    return false;
  }
  for (const auto& o : *it) {
    RawOption opt;
    if (!decodeOption(r, o, opt)) return false;
    q.Options.push_back(std::move(opt));
  }
  return true;
}

std::expected<std::vector<RawQuestion>, base::Error> decodeQuestions(std::string_view args) {
  tool::ArgReader r(args);
  std::vector<RawQuestion> out;
  // An absent or null "questions" gives an empty list, which Execute rejects with "at least one
  // question is required".
  if (const nlohmann::json* qs = r.Raw("questions"); qs && !qs->is_null()) {
    if (!qs->is_array()) {
      r.Mismatch("questions", *qs, "array");
    } else {
      for (const auto& v : *qs) {
        RawQuestion q;
        // A bad question ends the loop; the partial list is never returned, because r.Err() is
        // checked next.
        if (!decodeQuestion(r, v, q)) break;
        out.push_back(std::move(q));
      }
    }
  }
  if (r.Err()) return base::Fail(r.Err());
  return out;
}

std::expected<std::vector<event::AskQuestion>, base::Error> validate(
    const std::vector<RawQuestion>& raw) {
  std::vector<event::AskQuestion> out;
  // Questions and options are counted from 1 for messages and ids. For example, a blank third
  // option of the second question gives "question 2 option 3: label is required".
  for (size_t n = 1; n <= raw.size(); ++n) {
    const RawQuestion& q = raw[n - 1];
    std::string prompt(base::TrimSpace(q.Question));
    // The question text is checked after trimming, so whitespace alone counts as empty; the header
    // may stay empty.
    if (prompt.empty() || q.Options.size() < 2) {
      return base::Fail(base::NewError(fmt::format(
          "question {}: a question and at least two options are required", n)));
    }
    event::AskQuestion aq{"q" + std::to_string(n), std::string(base::TrimSpace(q.Header)),
                          prompt, {}, q.Multi};
    for (size_t m = 1; m <= q.Options.size(); ++m) {
      std::string label(base::TrimSpace(q.Options[m - 1].Label));
      if (label.empty()) {
        return base::Fail(base::NewError(fmt::format("question {} option {}: label is required", n, m)));
      }
      // Labels are compared after trimming against the earlier options. For example, " Yes" after
      // "Yes" gives "question 1 option 2: duplicate label "Yes" also used by option 1".
      for (size_t k = 0; k < aq.Options.size(); ++k) {
        if (aq.Options[k].Label == label) {
          return base::Fail(base::NewError(
              fmt::format("question {} option {}: duplicate label {} also used by option {}", n, m,
                          base::GoQuote(label), k + 1)));
        }
      }
      aq.Options.push_back({label, std::string(base::TrimSpace(q.Options[m - 1].Description))});
    }
    out.push_back(std::move(aq));
  }
  return out;
}

}  // namespace

std::string AskTool::Description() const { return std::string(kAskDescription); }
std::string AskTool::Schema() const { return std::string(kAskSchema); }

std::shared_ptr<tool::Tool> NewAskTool() { return std::make_shared<AskTool>(); }

// The steps run in a fixed order: decode, the empty check, validate, then ask. Decode errors are
// wrapped as "invalid args", validation errors are returned as they are, and asker errors are
// wrapped as "ask".
tool::Result AskTool::Execute(const base::Context& ctx, std::string_view args) {
  auto raw = decodeQuestions(args);
  if (!raw) return {"", base::Wrap("invalid args", raw.error())};
  if (raw->empty()) return fail("at least one question is required");
  auto questions = validate(*raw);
  if (!questions) return {"", questions.error()};
  CallInfo call = CallContext(ctx);
  // With no call context or no asker, the result is the fallback text and no error.
  if (!call.Present || !call.Asker) return {std::string(kAskFallback), {}};
  auto answers = call.Asker->Ask(ctx, *questions);
  if (!answers) return {"", base::Wrap("ask", answers.error())};
  return {formatAnswers(*questions, *answers), {}};
}

std::string formatAnswers(const std::vector<event::AskQuestion>& questions,
                          const std::vector<event::AskAnswer>& answers) {
  // Answers are keyed by QuestionID, so a later answer with the same id replaces an earlier one,
  // and answers for unknown ids are ignored.
  std::map<std::string, std::vector<std::string>> byID;
  for (const event::AskAnswer& a : answers) byID[a.QuestionID] = a.Selected;
  std::string out = "The user answered:\n";
  for (const event::AskQuestion& q : questions) {
    // A question without a header is labelled by its prompt. For example, q1 with header "Library"
    // and answer ["fmt", "spdlog"], plus q2 with no header and prompt "Scope?" left unanswered,
    // gives "The user answered:\n- Library: fmt, spdlog\n- Scope?: (no answer)".
    const std::string& label = q.Header.empty() ? q.Prompt : q.Header;
    auto it = byID.find(q.ID);
    if (it != byID.end() && !it->second.empty()) {
      std::string joined;
      for (size_t i = 0; i < it->second.size(); ++i) {
        if (i) joined += ", ";
        joined += it->second[i];
      }
      out += fmt::format("- {}: {}\n", label, joined);
    } else {
      out += fmt::format("- {}: (no answer)\n", label);
    }
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace tarnwick::agent
