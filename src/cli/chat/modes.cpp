// The mode switches of the chat: plan mode, the YOLO approval mode, verbose reasoning and
// automatic plan mode, and the label of the mode pill.
#include "cli/chat/modes.h"

#include <filesystem>

#include "base/text.h"
#include "cli/chat/args.h"
#include "cli/chat/model.h"
#include "config/config.h"
#include "config/load.h"
#include "config/paths.h"
#include "config/save.h"
#include "config/setters.h"
#include "control/controller.h"
#include "i18n/format.h"

namespace tarnwick::cli {

std::string cliAutoPlanMode(std::string_view value) {
  const std::string v = base::AsciiLower(base::TrimSpace(value));
  return (v == "on" || v == "ask") ? "on" : "off";
}

std::string modeTag(bool plan, bool goal, std::string_view approval, bool desktop) {
  const bool yolo = approval == "yolo", autoMode = approval == "auto";
  if (desktop) {
    if (yolo) return plan ? "Plan+YOLO" : goal ? "Goal+YOLO" : "YOLO";
    if (plan) return "Plan";
    if (goal) return autoMode ? "Goal+Auto" : "Goal";
    return autoMode ? "Auto" : "Ask";
  }
  if (plan && yolo) return "Plan+YOLO";
  if (plan && autoMode) return "Plan+Approve";
  if (goal && yolo) return "Goal+YOLO";
  if (goal && autoMode) return "Goal+Approve";
  if (yolo) return "YOLO";
  if (autoMode) return "Auto+Approve";
  if (plan) return "Plan";
  return goal ? "Goal" : "Auto";
}

std::string chatTUI::modeTagText() const {
  // The approval mode as the rest of the frame reads it.
  const bool goal = ctrl && !base::TrimSpace(ctrl->Goal()).empty() && ctrl->GoalStatus() == "running";
  const std::string approval = values().toolApprovalMode;
  return modeTag(planMode, goal, approval, cfg && cfg->UIShortcutLayout() == "desktop");
}

void chatTUI::cycleMode() {
  planMode = !planMode;
  if (!ctrl) return;
  // Plan mode and a goal do not run together.
  if (planMode) ctrl->SetGoal("");
  ctrl->SetPlanMode(planMode);
}

void chatTUI::toggleYoloMode() {
  if (!ctrl) return;
  const std::string mode = ctrl->ToolApprovalMode();
  if (mode == "yolo") {
    ctrl->SetToolApprovalMode(yoloRestoreToolApprovalMode == "auto" ? "auto" : "ask");
    yoloRestoreToolApprovalMode.clear();
    return;
  }
  yoloRestoreToolApprovalMode = mode == "auto" ? "auto" : "ask";
  ctrl->SetToolApprovalMode("yolo");
  // Tool calls stop asking from now on: say so every time.
  notice(kYoloOnNotice);
}

namespace {

// The file a layered save would write: the project's or the user's configuration, else
// tarnwick.toml in the working directory.
std::string verboseTarget() {
  std::string path = config::SourcePath();
  return path.empty() ? "tarnwick.toml" : path;
}

}  // namespace

void chatTUI::toggleVerboseReasoning(bool report) {
  showReasoning = !showReasoning;
  if (cfg) {
    // Only ui.show_reasoning is written into that one file: saving the layered record
    // would copy every other layer's values (project MCP servers among them) into it.
    const std::string path = verboseTarget();
    config::Config file = config::LoadForEdit(path);
    if (config::SetShowReasoning(file, showReasoning)) (void)config::SaveTo(file, path);
    (void)config::SetShowReasoning(*cfg, showReasoning);
  }
  if (!report) return;
  notice(showReasoning ? "verbose on — thinking text will be shown"
                       : "verbose off — thinking text will stay collapsed");
}

void chatTUI::runAutoPlanCommand(std::string_view line) {
  const std::vector<std::string> args = tokenizeArgs(line);
  if (args.size() <= 1) {
    auto layered = config::LoadForRoot(".");
    if (!layered) {
      notice("auto-plan: " + layered.error().message());
      return;
    }
    notice(i18n::Format("auto-plan: %s (usage: /auto-plan off|on)", cliAutoPlanMode(layered->Agent.AutoPlan)));
    return;
  }
  if (args.size() > 2) {
    notice("usage: /auto-plan off|on");
    return;
  }
  if (ctrl && ctrl->Running()) {
    notice("finish or cancel the current turn before changing auto-plan");
    return;
  }
  const std::string path = config::UserConfigPath();
  if (path.empty()) {
    notice("auto-plan: cannot resolve config path");
    return;
  }
  config::Config file = config::LoadForEdit(path);
  base::Status st = config::SetAutoPlan(file, args[1]);
  if (st) st = config::SaveTo(file, path);
  if (!st) {
    notice("auto-plan: " + st.error().message());
    return;
  }
  if (ctrl) ctrl->SetAutoPlan(file.Agent.AutoPlan);
  notice(i18n::Format("auto-plan set to %s", file.Agent.AutoPlan));
}

}  // namespace tarnwick::cli
