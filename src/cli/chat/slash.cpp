// The slash-command dispatcher of the chat: which word runs what, in which order the
// fallbacks are tried, the commands too small for a file of their own (/quit, /todo,
// /goal, /compact, /remember), and the echo of a typed command.
//
// Slow work (a compaction, an MCP server's prompt) runs in commands on the runtime's own
// threads; they get copies of the controller and the line and report back as messages,
// so the screen never waits on a model or a server.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "control/compose.h"
#include "control/controller.h"
#include "control/goal_text.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "i18n/messages.h"

namespace tarnwick::cli {

namespace {

// The first word of a line: what comes before its first space, trimmed.
std::string_view slashWord(std::string_view line) {
  return base::TrimSpace(line.substr(0, line.find(' ')));
}

// The text after word at the start of line, trimmed.
std::string slashRest(std::string_view line, std::string_view word) {
  return std::string(base::TrimSpace(line.substr(std::min(word.size(), line.size()))));
}

// One built-in word: whether the typed line is echoed first, and what it does.
struct slashRow {
  bool echo;
  tui::Cmd (*run)(chatTUI& m, std::string_view line);
};

// The built-in words whose work is on the chat screen today. Any other word goes on to
// the custom commands and skills.
const std::map<std::string_view, slashRow>& slashRows() {
  static const std::map<std::string_view, slashRow> rows = {
      {"/quit", {false, [](chatTUI&, std::string_view) { return tui::Quit(); }}},
      {"/exit", {false, [](chatTUI&, std::string_view) { return tui::Quit(); }}},
      {"/todo",
       {true,
        [](chatTUI& m, std::string_view) -> tui::Cmd {
          m.todoArgs.clear();
          m.notice(i18n::Active().SlashTodoCleared);
          return nullptr;
        }}},
      // Echoed or not according to the subcommand.
      {"/goal", {false, [](chatTUI& m, std::string_view line) { return m.runGoalSubcommand(line); }}},
      {"/theme",
       {true,
        [](chatTUI& m, std::string_view line) -> tui::Cmd {
          m.runThemeSubcommand(line);
          return nullptr;
        }}},
      {"/compact", {true, [](chatTUI& m, std::string_view line) { return m.runCompactCommand(line); }}},
      {"/rewind", {true, [](chatTUI& m, std::string_view) { return m.openRewind(), tui::Cmd{}; }}},
      {"/resume", {false, [](chatTUI& m, std::string_view l) { return m.runResumeCommand(l), tui::Cmd{}; }}},
      {"/tree", {true, [](chatTUI& m, std::string_view) { return m.showBranchTree(), tui::Cmd{}; }}},
      {"/branch", {true, [](chatTUI& m, std::string_view l) { return m.runBranchCommand(l), tui::Cmd{}; }}},
      {"/switch", {true, [](chatTUI& m, std::string_view l) { return m.runSwitchCommand(l), tui::Cmd{}; }}},
      {"/model", {true, [](chatTUI& m, std::string_view l) { return m.runModelSubcommand(l), m.pendingModelSwitch; }}},
      {"/provider", {true, [](chatTUI& m, std::string_view l) { return m.runProviderCommand(l), m.pendingModelSwitch; }}},
      {"/effort", {false, [](chatTUI& m, std::string_view l) { return m.runEffortCommand(l); }}},
      {"/language", {true, [](chatTUI& m, std::string_view l) { return m.runLanguageSubcommand(l), tui::Cmd{}; }}},
      {"/remember",
       {false,
        [](chatTUI& m, std::string_view line) -> tui::Cmd {
          m.runRememberCommand(line);
          return nullptr;
        }}},
      {"/clear", {true, [](chatTUI& m, std::string_view) -> tui::Cmd { return m.clearConfirm.emplace(), nullptr; }}},
      {"/new", {true, [](chatTUI& m, std::string_view) -> tui::Cmd { return m.runNewCommand(), nullptr; }}},
      {"/verbose", {false, [](chatTUI& m, std::string_view) -> tui::Cmd { return m.toggleVerboseReasoning(true), nullptr; }}},
      {"/auto-plan", {true, [](chatTUI& m, std::string_view l) -> tui::Cmd { return m.runAutoPlanCommand(l), nullptr; }}},
      {"/paste-image", {false, [](chatTUI& m, std::string_view) { return m.pasteImageCommand(); }}},
      {"/memory", {true, [](chatTUI& m, std::string_view) -> tui::Cmd { return m.showMemory(), nullptr; }}},
      {"/forget", {false, [](chatTUI& m, std::string_view l) -> tui::Cmd { return m.forgetMemory(slashRest(l, "/forget")), nullptr; }}},
      {"/output-style", {true, [](chatTUI& m, std::string_view) -> tui::Cmd { return m.showOutputStyles(), nullptr; }}},
      {"/output-styles", {true, [](chatTUI& m, std::string_view) -> tui::Cmd { return m.showOutputStyles(), nullptr; }}},
      {"/mcp", {true, [](chatTUI& m, std::string_view l) { return m.runMCPSubcommand(l); }}},
      {"/sandbox", {true, [](chatTUI& m, std::string_view) -> tui::Cmd { return m.showSandboxStatus(), nullptr; }}},
      {"/help", {true, [](chatTUI& m, std::string_view) -> tui::Cmd { return m.showHelp(), nullptr; }}},
      {"/skills", {true, [](chatTUI& m, std::string_view l) { return m.runSkillSubcommand(l), m.pendingModelSwitch; }}},
      {"/skill", {true, [](chatTUI& m, std::string_view l) { return m.runSkillSubcommand(l), m.pendingModelSwitch; }}},
      {"/hooks", {true, [](chatTUI& m, std::string_view l) { return m.runHooksSubcommand(l), m.pendingModelSwitch; }}},
  };
  return rows;
}

// An MCP server's prompt named by the first word, fetched on the runtime's thread.
tui::Cmd mcpPromptCommand(std::shared_ptr<control::Controller> ctrl, std::string line) {
  return [ctrl = std::move(ctrl), line = std::move(line)](const base::Context& ctx) -> tui::Msg {
    promptResolvedMsg out{line, {}, {}};
    control::MCPPromptResult r;
    if (ctrl) r = ctrl->MCPPrompt(ctx, line);
    if (!r.found) {
      const std::string name(slashWord(line).substr(1));
      out.err = base::NewError(i18n::Format("%s: /%s", i18n::Active().SlashUnknown, name));
    } else if (r.err) {
      out.err = r.err;
    } else {
      out.sent = std::move(r.text);
    }
    return out;
  };
}

}  // namespace

tui::Cmd chatTUI::runSlashCommand(std::string_view line) {
  const std::string_view word = slashWord(line);
  if (word.size() > 5 && word.starts_with("/mcp__")) return mcpPromptCommand(ctrl, std::string(line));
  if (const auto row = slashRows().find(word); row != slashRows().end()) {
    if (row->second.echo) echoLocalCommand(line);
    return row->second.run(*this, line);
  }
  if (ctrl) {
    // Raw text for the controller's plan decision is what the command expanded to.
    if (auto [text, found] = ctrl->CustomCommand(line); found) return startTurnWithRaw(text, line, line, text);
    if (auto [text, found] = ctrl->RunSkill(line); found) return startTurnWithRaw(text, line, line, text);
  }
  notice(i18n::Format("%s: %s", i18n::Active().SlashUnknown, word));
  return nullptr;
}

void chatTUI::echoLocalCommand(std::string_view line) {
  const std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) return;
  commitLine(dim("  › " + std::string(trimmed)));
}

tui::Cmd chatTUI::runGoalSubcommand(std::string_view line) {
  const auto& msg = i18n::Active();
  const control::GoalCommand cmd = control::ParseGoalCommand(line).value_or(control::GoalCommand{});
  switch (cmd.Action) {
    case control::GoalCommandAction::kSet: {
      planMode = false;
      if (ctrl) {
        ctrl->SetPlanMode(false);
        ctrl->SetGoal(cmd.Text);
      }
      notice(i18n::Format(msg.GoalSetFmt, control::ShortGoalForNotice(cmd.Text)));
      return startTurnWithRaw(control::kGoalStartPrompt, line, line, control::kGoalStartPrompt);
    }
    case control::GoalCommandAction::kClear:
      echoLocalCommand(line);
      if (ctrl) ctrl->SetGoal("");
      notice(msg.GoalCleared);
      return nullptr;
    case control::GoalCommandAction::kShow:
      break;
  }
  echoLocalCommand(line);
  const std::string goal = ctrl ? ctrl->Goal() : std::string();
  if (base::TrimSpace(goal).empty()) {
    notice(msg.GoalEmpty);
  } else {
    notice(i18n::Format(msg.GoalCurrentFmt, goal));
  }
  return nullptr;
}

tui::Cmd chatTUI::runCompactCommand(std::string_view line) {
  compactPending = true;
  return [ctrl = ctrl, focus = slashRest(line, "/compact")](const base::Context& ctx) -> tui::Msg {
    compactDoneMsg done;
    if (ctrl) {
      if (auto st = ctrl->Compact(ctx, focus); !st) done.err = st.error();
    }
    return done;
  };
}

void chatTUI::handleCompactDone(const compactDoneMsg& msg) {
  compactPending = false;
  if (msg.err) {
    notice(i18n::Format("%s: %v", i18n::Active().SlashCompactFailed, msg.err));
    return;
  }
  if (!ctrl) return;
  if (auto st = ctrl->Snapshot(); !st) {
    base::log::Warn("compact: saving the conversation failed", {base::log::Err(st.error())});
  }
}

void chatTUI::runRememberCommand(std::string_view line) {
  const auto& msg = i18n::Active();
  const std::string note = slashRest(line, "/remember");
  if (note.empty()) {
    notice(msg.QuickRememberEmpty);
    return;
  }
  if (!ctrl) return;
  if (auto path = ctrl->QuickAdd("project", note)) {
    notice(i18n::Format(msg.QuickRememberDoneFmt, *path));
  } else {
    notice("memory: " + path.error().message());
  }
}

tui::Cmd chatTUI::handlePromptResolved(const promptResolvedMsg& msg) {
  const auto& texts = i18n::Active();
  if (msg.err) {
    commitLine(wrapForViewport(std::string(texts.ErrorPrefix) + " " + msg.err.message(), transcriptWidth(), cliTheme.warn));
    return nullptr;
  }
  if (base::TrimSpace(msg.sent).empty()) {
    notice(texts.SlashPromptEmpty);
    return nullptr;
  }
  return startTurnWithRaw(msg.sent, msg.display, msg.display, msg.sent);
}

}  // namespace tarnwick::cli
