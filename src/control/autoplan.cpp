/*
 * Decides for each typed request whether to go through plan mode first. autoPlanScore adds one
 * point per signal in the trimmed text, after exempting commands, plan-mode prompts and questions
 * that only ask something. shouldAutoPlan returns early when the setting is off, plan mode is
 * already on or a goal is running. Otherwise it sends scores of 1 or 2 to an optional classifier
 * under a timeout and plans from 2 when there is none. The model-backed classifier sends a fixed
 * two-message request, collects the streamed text, and decodes the span from the first to the last
 * brace.
 */
#include "control/autoplan.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/json_keys.h"
#include "base/text.h"
#include "control/compose.h"
#include "tool/args.h"

namespace tarnwick::control {

namespace {

// Matched as plain substrings of the lower-cased text, so "implementation" also counts through
// "implement".
constexpr std::string_view kImplementationWords[] = {
    "implement", "add support", "refactor",     "migrate",        "redesign", "end-to-end",
    "e2e",       "wire up",     "integration",  "fix the issue",  "build a",  "实现",
    "新增",      "支持",        "重构",         "迁移",           "改造",     "端到端",
    "联调",      "接入",        "修复这个问题", "修一下这个问题", "补齐",     "设计"};

constexpr std::string_view kBreadthWords[] = {
    "multiple files", "several files", "across", "frontend", "backend",  "config",
    "tests",          "docs",          "ui",     "api",      "database", "schema",
    "多个文件",       "多处",          "前端",   "后端",     "配置",     "测试",
    "文档",           "接口",          "数据库"};

constexpr std::string_view kDocumentWords[] = {"prd",      "issue",   "requirements", "spec",
                                               "proposal", "roadmap", "需求",         "产品文档",
                                               "接口文档", "方案",    "规划"};

// Compared only at the start of the trimmed text; the trailing space keeps "runtime" or "showcase"
// from counting as openers.
constexpr std::string_view kQuestionOpeners[] = {"解释", "说明",  "怎么看", "查一下", "运行",
                                                 "run ", "show ", "what ",  "why ",   "how "};

// Counted anywhere in the lower-cased text, so "a.go b.go" is two hits, and so is one name that
// repeats ".go".
constexpr std::string_view kSourceExtensions[] = {".go", ".ts", ".tsx", ".js"};

/// A line that starts a markdown list item.
const RE2& listItemLine() {
  // (?m) makes ^ match at every line start, so a list item anywhere counts: "-", "*", "1." or "2)"
  // followed by whitespace and a non-space. "-x" does not match because a space is required.
  static const RE2 re(R"((?m)^\s*(?:[-*]|\d+[.)])\s+\S)", RE2::Quiet);
  return re;
}

// Counts non-overlapping hits by resuming after each match: "aaaa" holds "aa" twice, not three
// times.
size_t countOf(std::string_view s, std::string_view sub) {
  size_t n = 0;
  for (size_t pos = s.find(sub); pos != std::string_view::npos;
       pos = s.find(sub, pos + sub.size())) {
    ++n;
  }
  return n;
}

/// Texts that never go through planning: blanks, slash commands and prompts that already
/// carry the plan-mode preamble.
bool exemptFromPlanning(std::string_view trimmed) {
  // The preamble test runs on the trimmed text, so a prompt that opens with it after leading
  // spaces is still exempt.
  return trimmed.empty() || trimmed.starts_with('/') || trimmed.starts_with(kPlanModePreamble);
}

bool namesSeveralSources(std::string_view text, std::string_view lower) {
  // Two "@" mentions anywhere, for example "compare @a and @b", is enough on its own.
  if (countOf(text, "@") >= 2) return true;
  size_t n = 0;
  for (std::string_view ext : kSourceExtensions) n += countOf(lower, ext);
  return n >= 2;
}

base::Error decodeError(std::string_view what) {
  return base::NewError(fmt::format("decode classifier response: {}", what));
}

}  // namespace

const std::string_view kAutoPlanClassifierPrompt =
    "You classify whether a coding-agent user request should first enter read-only planning "
    "mode.\n"
    "Return ONLY JSON: {\"needs_plan\":true|false,\"reason\":\"short reason\"}.\n"
    "Use true for multi-step implementation, refactors, migrations, unclear cross-file work, "
    "PRD/spec/issue work, or tasks that need investigation before any edit.\n"
    "Use false for explanations, simple questions, single obvious edits, direct commands, or "
    "requests that should be answered without changing files.";

// Anything other than on or ask, blanks and typos included, turns the feature off.
std::string normalizeAutoPlan(std::string_view setting) {
  std::string s = base::ToLower(base::TrimSpace(setting));
  return s == "on" || s == "ask" ? "on" : "off";
}

bool isLowRiskQuestion(std::string_view lower) {
  std::string_view t = base::TrimSpace(lower);
  for (std::string_view opener : kQuestionOpeners) {
    // Only the first matching opener decides. "how do i implement caching" opens like a question
    // but contains "implement", so it is not low risk and gets scored.
    if (t.starts_with(opener)) return !containsAny(t, kImplementationWords);
  }
  return false;
}

int autoPlanScore(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (exemptFromPlanning(t)) return 0;
  std::string lower = base::ToLower(t);
  if (isLowRiskQuestion(lower)) return 0;
  int score = 0;
  // Each boolean adds 0 or 1. "refactor the config\n- a\n- b" scores 4: two line feeds, a list
  // item, "refactor" and "config".
  score += countOf(t, "\n") >= 2;
  score += RE2::PartialMatch(t, listItemLine());
  // Counts code points, not bytes, so 160 Chinese characters count the same as 160 ASCII letters.
  score += base::RuneCount(t) >= 160;
  score += containsAny(lower, kImplementationWords);
  score += containsAny(lower, kBreadthWords);
  score += containsAny(lower, kDocumentWords);
  score += namesSeveralSources(t, lower);
  return score;
}

// Unlike autoPlanScore, this needs no signal at all: a one-word task that is not a question still
// warrants a planner.
bool TaskWarrantsPlanner(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (exemptFromPlanning(t)) return false;
  return !isLowRiskQuestion(base::ToLower(t));
}

std::string extractJSONObject(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  size_t open = t.find('{');
  size_t close = t.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::string(t);
  }
  // 'Sure: {"needs_plan":false} ok' yields '{"needs_plan":false}'; text without braces is returned
  // trimmed and left to fail decoding.
  return std::string(t.substr(open, close - open + 1));
}

std::expected<PlanVerdict, base::Error> decodeClassifierAnswer(std::string_view reply) {
  auto doc = base::ParseJsonFields(extractJSONObject(reply));
  if (!doc) return base::Fail(base::Wrap("decode classifier response", doc.error()));
  // A JSON null at the top level gets past this check and then fails below as missing needs_plan.
  if (!doc->is_object() && !doc->is_null()) {
    return base::Fail(decodeError(
        fmt::format("json: cannot unmarshal {} into an answer object", tool::jsonTypeName(*doc))));
  }
  const nlohmann::json* needs = base::FindField(*doc, "needs_plan");
  const nlohmann::json* reason = base::FindField(*doc, "reason");
  // Type checks run before the presence check, so a string needs_plan is reported as a type error,
  // not as missing. A null field counts as absent.
  if (needs && !needs->is_null() && !needs->is_boolean()) {
    return base::Fail(
        decodeError(fmt::format("json: cannot unmarshal {} into field \"needs_plan\" of type bool",
                                tool::jsonTypeName(*needs))));
  }
  if (reason && !reason->is_null() && !reason->is_string()) {
    return base::Fail(
        decodeError(fmt::format("json: cannot unmarshal {} into field \"reason\" of type string",
                                tool::jsonTypeName(*reason))));
  }
  if (!needs || needs->is_null()) return base::Fail(decodeError("missing needs_plan"));
  PlanVerdict v;
  v.needsPlan = needs->get<bool>();
  if (reason && reason->is_string()) {
    v.reason = std::string(base::TrimSpace(reason->get_ref<const std::string&>()));
  }
  return v;
}

provider::Request classifierRequest(std::string_view text, int score) {
  provider::Request req;
  req.Messages.push_back({.Role = std::string(provider::kRoleSystem),
                          .Content = std::string(kAutoPlanClassifierPrompt)});
  req.Messages.push_back(
      {.Role = std::string(provider::kRoleUser),
       .Content = fmt::format("heuristic_score={}\n\nUSER_REQUEST:\n{}", score, text)});
  // Temperature 0 and an 80-token cap keep the answer deterministic and short enough for the
  // few-second limit.
  req.Temperature = 0;
  req.MaxTokens = 80;
  return req;
}

std::expected<PlanVerdict, base::Error> ProviderAutoPlanClassifier::NeedsPlan(
    const base::Context& ctx, std::string_view text, int score) {
  // A classifier built from an empty provider pointer fails every call instead of dereferencing
  // it.
  if (!prov_) return base::Fail(base::NewError("auto plan classifier is not initialized"));
  auto stream = prov_->Stream(ctx, classifierRequest(text, score));
  if (!stream) return base::Fail(stream.error());
  std::string reply;
  bool done = false;
  for (;;) {
    auto chunk = stream->Recv(ctx);
    if (!chunk) return base::Fail(chunk.error());
    // An empty chunk ends the stream; error chunks fail at once, and text from all earlier chunks
    // is concatenated.
    if (!*chunk) break;
    if ((*chunk)->Type == provider::ChunkType::kError) return base::Fail((*chunk)->Err);
    if ((*chunk)->Type == provider::ChunkType::kText) reply += (*chunk)->Text;
    if ((*chunk)->Type == provider::ChunkType::kDone) done = true;
  }
  // A stream cut short because the limit passed is the limit's failure, not an answer.
  if (!done && ctx.Done()) return base::Fail(ctx.Err());
  return decodeClassifierAnswer(reply);
}

std::shared_ptr<AutoPlanClassifier> NewProviderAutoPlanClassifier(
    std::shared_ptr<provider::Provider> prov) {
  return std::make_shared<ProviderAutoPlanClassifier>(std::move(prov));
}

AutoPlanDecision shouldAutoPlan(const base::Context& ctx, const AutoPlanState& state,
                                std::string_view raw, std::chrono::nanoseconds limit) {
  AutoPlanDecision d;
  // None of these checks costs anything, so they run before scoring and before any call to the
  // model.
  if (state.autoPlan == "off" || state.planMode || state.goalRunning) return d;
  int score = autoPlanScore(raw);
  if (score <= 0) return d;
  // Only borderline scores go to the classifier; 3 and above plan without asking. cancel runs
  // right after the call so the timeout's resources are released.
  if (state.classifier && score <= 2) {
    auto [limited, cancel] = base::WithTimeout(ctx, limit);
    auto verdict = state.classifier->NeedsPlan(limited, raw, score);
    cancel();
    if (verdict) {
      // The reason is shown only when the classifier says yes, so a no answer switches nothing and
      // prints nothing.
      if (verdict->needsPlan && !verdict->reason.empty()) {
        d.notice = "auto plan classifier: " + verdict->reason;
      }
      d.plan = verdict->needsPlan;
      return d;
    }
    // The failure notice is kept and execution falls through, so the heuristic below still decides
    // this turn.
    d.notice =
        "auto plan classifier failed; falling back to heuristic: " + verdict.error().message();
  }
  // Without a usable verdict, a score of 1 never plans and a score of 2 does.
  d.plan = score >= 2;
  return d;
}

}  // namespace tarnwick::control
