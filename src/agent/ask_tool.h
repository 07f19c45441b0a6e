// The "ask" tool: lets the model put one to four multiple-choice questions to the user
// when a decision is genuinely theirs, through the asker of the current tool call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "event/event.h"
#include "tool/tool.h"

namespace tarnwick::agent {

/// The text returned when no interactive user can answer.
inline constexpr std::string_view kAskFallback =
    "No interactive user answered. This is a model-assumption fallback, not a user answer. "
    "Proceed with your best judgment, state the assumption you made, and prefer the safest "
    "reversible option when choices differ in risk.";

/// Stateless; one instance serves every call, concurrently.
class AskTool final : public tool::Tool {
 public:
  std::string Description() const override;
  tool::Result Execute(const base::Context& ctx, std::string_view args) override;
  std::string Name() const override { return "ask"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override;
};

std::shared_ptr<tool::Tool> NewAskTool();

/// "The user answered:\n- <label>: <choices>" per question, "(no answer)" for none.
std::string formatAnswers(const std::vector<event::AskQuestion>& questions,
                          const std::vector<event::AskAnswer>& answers);

}  // namespace tarnwick::agent
