// Automatic plan mode: whether a typed request is big enough that the model should first
// draft a plan in read-only plan mode. A keyword score decides; a borderline score may be
// put to a small classifier model, which has a few seconds to answer.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"

namespace tarnwick::control {

/// How long the classifier may take before the score decides alone.
inline constexpr std::chrono::seconds kAutoPlanClassifierLimit{3};

/// The notice of an automatic switch to plan mode.
inline constexpr std::string_view kAutoPlanNotice =
    "auto plan: task looks multi-step; drafting a plan first";

/// "on" for "on" and "ask" (trimmed, any case); "off" for everything else.
std::string normalizeAutoPlan(std::string_view setting);

/// Whether text contains any of the entries.
template <class List>
bool containsAny(std::string_view text, const List& entries) {
  for (std::string_view e : entries) {
    if (text.find(e) != std::string_view::npos) return true;
  }
  return false;
}

/// A question that opens like one ("what ", "why ", "解释" ...) and asks for no
/// implementation; lower is already lower-cased.
bool isLowRiskQuestion(std::string_view lower);

/// 0 to 7: one point each for two line feeds, a list item, 160 code points, an
/// implementation word, a breadth word, a document word, and two "@" or two source-file
/// extensions. Commands, the plan-mode preamble and low-risk questions score 0.
int autoPlanScore(std::string_view text);

/// Whether a task is worth a planner run: anything but blanks, commands, prompts already
/// in plan mode and low-risk questions.
bool TaskWarrantsPlanner(std::string_view text);

/// The classifier's verdict.
struct PlanVerdict {
  bool needsPlan = false;
  std::string reason;  ///< trimmed
};

/// A second opinion on borderline requests. Implementations are safe for concurrent use.
class AutoPlanClassifier {
 public:
  virtual ~AutoPlanClassifier() = default;
  virtual std::expected<PlanVerdict, base::Error> NeedsPlan(const base::Context& ctx,
                                                            std::string_view text, int score) = 0;
};

/// The system prompt of the model-backed classifier.
extern const std::string_view kAutoPlanClassifierPrompt;

/// The classifier backed by a model: one short request (system prompt and the request
/// with its score, no tools, temperature 0, at most 80 output tokens) whose answer is one
/// JSON object {"needs_plan":bool,"reason":text}, possibly wrapped in prose.
class ProviderAutoPlanClassifier final : public AutoPlanClassifier {
 public:
  explicit ProviderAutoPlanClassifier(std::shared_ptr<provider::Provider> prov)
      : prov_(std::move(prov)) {}
  std::expected<PlanVerdict, base::Error> NeedsPlan(const base::Context& ctx, std::string_view text,
                                                    int score) override;

 private:
  std::shared_ptr<provider::Provider> prov_;
};

std::shared_ptr<AutoPlanClassifier> NewProviderAutoPlanClassifier(
    std::shared_ptr<provider::Provider> prov);

/// The request the classifier sends for text with its score.
provider::Request classifierRequest(std::string_view text, int score);

/// The answer record of a classifier reply: errors "decode classifier response: ...".
std::expected<PlanVerdict, base::Error> decodeClassifierAnswer(std::string_view reply);

/// From the first "{" to the last "}" of the trimmed text when both are there in that
/// order; otherwise the trimmed text.
std::string extractJSONObject(std::string_view text);

/// What the controller copies under its lock for the decision.
struct AutoPlanState {
  std::string autoPlan;  ///< "on" or "off"
  bool planMode = false;
  bool goalRunning = false;
  std::shared_ptr<AutoPlanClassifier> classifier;  ///< may be empty
};

/// The decision for one turn. The caller emits notice (when not empty) first; then, when
/// plan is set, switches plan mode on and emits kAutoPlanNotice.
struct AutoPlanDecision {
  bool plan = false;
  std::string notice;  ///< the classifier's reason, or its failure
};

/// shouldAutoPlan: off, plan mode already on, a running goal or a score of 0 never plan;
/// with a classifier, scores 1 and 2 are its call (within limit; a failure falls back to
/// the score), otherwise a score of 2 or more plans.
AutoPlanDecision shouldAutoPlan(const base::Context& ctx, const AutoPlanState& state,
                                std::string_view raw,
                                std::chrono::nanoseconds limit = kAutoPlanClassifierLimit);

}  // namespace tarnwick::control
