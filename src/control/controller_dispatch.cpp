// The controller's typed-line dispatcher: one line as the user typed it becomes a note, a
// goal or shell line, a session, branch or management command, an MCP prompt, a custom
// command or skill, or a prompt with its @-references. Also the management listings and
// shell lines.
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "config/load.h"
#include "control/branch_tree.h"
#include "control/control_internal.h"
#include "control/controller.h"
#include "control/shell_line.h"
#include "control/slash_items.h"
#include "hook/runner.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "instruction/instruction.h"
#include "plugin/host.h"

namespace tarnwick::control {

namespace {

// The trimmed line without its first word (the command), itself trimmed.
std::string_view restAfter(std::string_view trimmed, size_t commandLength) {
  // std::min keeps substr in range when the line is shorter than the command. For example,
  // "/compact" trimmed is 8 characters, so restAfter(t, 8) gives an empty focus.
  return base::TrimSpace(trimmed.substr(std::min(commandLength, trimmed.size())));
}

// The text of a reference turn: the blocks once, then the prompt last; with images, one
// text part followed by the image parts.
agent::Input refMessage(const provider::Content& context, const std::string& prompt) {
  // Text parts are joined in their original order into a single leading text part, and every
  // non-text part follows it unchanged. When the content has no parts, its plain text is used if
  // non-empty. With no context at all, the prompt is sent bare, without the lead.
  const std::string lead = "Referenced context:\n\n";
  if (const auto* parts = context.Parts()) {
    std::string blocks;
    std::vector<provider::ContentPart> images;
    for (const provider::ContentPart& p : *parts) {
      if (p.Type == "text") {
        blocks += p.Text;
      } else {
        images.push_back(p);
      }
    }
    provider::ContentPart text;
    text.Type = "text";
    text.Text = lead + blocks + "\n\n" + prompt;
    std::vector<provider::ContentPart> out{std::move(text)};
    out.insert(out.end(), images.begin(), images.end());
    return agent::Input(std::move(out));
  }
  if (const auto* text = context.Text(); text && !text->empty()) {
    return agent::Input(lead + *text + "\n\n" + prompt);
  }
  return agent::Input(prompt);
}

template <class T>
base::Error errorOf(const std::expected<T, base::Error>& r) {
  // A success maps to an empty Error, so repeatFailure shows nothing for it.
  return r ? base::Error() : r.error();
}

}  // namespace

void Controller::Submit(std::string_view line) { submit(line, ""); }

// The order of the tests is the dispatch rule: memory notes, /goal, "!" shell lines, /compact,
// /new and /clear, /mcp__ prompts, and then the cases that make a line a prompt rather than a
// command. Only after those come branch commands, management commands, custom commands and skills.
// typed keeps the untrimmed line for the prompt, while t is used for matching.
void Controller::submit(std::string_view line, std::string_view display) {
  const std::string typed(line);
  const std::string t(base::TrimSpace(line));
  const std::string disp(display);
  if (auto note = MemoryQuickAddNote(t)) return rememberProjectNote(*note);
  if (auto note = RememberCommandNote(t)) return rememberProjectNote(*note);
  if (applyGoalCommand(t, display)) return;
  if (t.starts_with('!')) return RunShell(std::string_view(t).substr(1));
  if (t == "/compact" || t.starts_with("/compact ")) {
    return compactInBackground(std::string(restAfter(t, 8)));
  }
  if (t == "/new" || t == "/clear") return sessionTask(t == "/clear");
  if (t.starts_with("/mcp__")) return runMCPPromptTurn(t, disp);
  // A leading "//" escapes the slash, so the whole typed line goes out as a prompt.
  if (t.starts_with("//")) return runRefTurn(typed, typed, disp);
  if (!t.starts_with('/')) return runRefTurn(typed, typed, disp);
  // A file reference replaces the prompt too, whereas a slash-path reference is resolved but the
  // typed line stays the prompt.
  if (auto [ref, ok] = FileRefLine(t); ok) return runRefTurn(ref, ref, disp);
  if (auto [ref, ok] = SlashPathLineRef(t); ok) return runRefTurn(ref, typed, disp);
  if (SlashPathLikeLine(t)) return runRefTurn(typed, typed, disp);
  if (submitBranchCommand(t)) return;
  if (managementNotice(t)) return;
  auto [text, found] = CustomCommand(t);
  // A custom command shadows a skill with the same name, because skills are only tried when no
  // command matched.
  if (!found) std::tie(text, found) = RunSkill(t);
  if (!found) return notice("unknown command: " + t);
  runGuarded([this, text, disp](const base::Context& ctx) {
    return runGoalLoopWithRawDisplay(ctx, agent::Input(text), text, disp);
  });
}

// Returns true for /tree, /branch, /rewind and /switch even when they fail, so submit never falls
// through to custom commands for these words.
bool Controller::submitBranchCommand(std::string_view t) {
  std::string_view word = firstWord(t);
  if (word == "/tree") {
    notice(BranchTreeText());
    return true;
  }
  if (word == "/branch") {
    // 7 is the length of "/branch", and also of "/rewind" and "/switch".
    auto target = ParseBranchTarget(restAfter(t, 7));
    if (!target) {
      notice(target.error().message());
    } else if (target->TurnGiven) {
      // The user counts turns from 1 and the controller from 0, hence the -1.
      repeatFailure(errorOf(ForkNamed(target->Turn - 1, target->Name)));
    } else {
      repeatFailure(errorOf(Branch(target->Name)));
    }
    return true;
  }
  if (word == "/rewind") {
    auto target = parseRewind(restAfter(t, 7), Checkpoints());
    if (!target) {
      notice("usage: /rewind [turn] [code|conversation|both]");
    } else {
      repeatFailure(errorOf(Rewind(target->Turn, static_cast<int>(target->Scope))));
    }
    return true;
  }
  if (word == "/switch") {
    repeatFailure(errorOf(SwitchBranch(restAfter(t, 7))));
    return true;
  }
  return false;
}

void Controller::repeatFailure(const base::Error& err) {
  if (err) notice(err.message());
}

void Controller::sessionTask(bool clear) {
  // The detached thread holds a shared_ptr to the controller, so the controller must be owned by
  // one and stays alive until the thread finishes. submit returns without waiting.
  auto self = shared_from_this();
  std::thread([self, clear] {
    base::Status st = clear ? self->ClearSession() : self->NewSession();
    if (st) {
      self->notice(clear ? "context cleared" : "new session");
    } else {
      self->notice((clear ? "clear context failed: " : "new session failed: ") +
                   st.error().message());
    }
  }).detach();
}

void Controller::compactInBackground(std::string focus) {
  auto self = shared_from_this();
  std::thread([self, focus = std::move(focus)] {
    // Runs under a background context, so the compaction is not tied to any turn's cancellation. A
    // failed snapshot afterwards is only logged, because the compaction itself already succeeded.
    base::Status st = self->Compact(base::Context::Background(), focus);
    if (!st) {
      self->notice("compaction failed: " + st.error().message());
      return;
    }
    self->notice("compacted");
    if (auto saved = self->Snapshot(); !saved) {
      base::log::Warn("controller: snapshot after compact", {base::log::Err(saved.error())});
    }
  }).detach();
}

void Controller::rememberProjectNote(std::string_view note) {
  if (note.empty()) return notice("nothing to remember");
  auto path = QuickAdd("project", note);
  if (!path) return notice("memory: " + path.error().message());
  // Without a memory set nothing was written, which must not read as remembered.
  if (path->empty()) return notice("memory: memory notes cannot be written in this session");
  notice("remembered → " + *path);
}

void Controller::runRefTurn(std::string refText, std::string prompt, std::string display) {
  // References are resolved inside the guarded run, with that run's context, so their notices
  // appear as part of the turn.
  runGuarded([this, refText = std::move(refText), prompt = std::move(prompt),
              display = std::move(display)](const base::Context& ctx) {
    ResolvedRefs refs = ResolveRefs(ctx, refText);
    for (const std::string& n : refs.notices) notice(n);
    return runGoalLoopWithRawDisplay(ctx, refMessage(refs.content, prompt), prompt, display);
  });
}

void Controller::runMCPPromptTurn(std::string line, std::string display) {
  runGuarded([this, line = std::move(line),
              display = std::move(display)](const base::Context& ctx) -> base::Status {
    MCPPromptResult r = MCPPrompt(ctx, line);
    // A lookup error fails the run. An unknown prompt only produces a notice and returns success.
    if (r.err) return base::Fail(r.err);
    if (!r.found) {
      notice("unknown command: " + line);
      return {};
    }
    return runGoalLoopWithRawDisplay(ctx, agent::Input(r.text), r.text, display);
  });
}

void Controller::RunShell(std::string_view command) {
  std::string cmd(base::TrimSpace(command));
  if (cmd.empty()) return notice(i18n::Active().ShellExecEmpty);
  // The shell line's own result is not turned into a failure; its output goes to sink_, limited by
  // ShellLineLimit and run from cpRoot_.
  runGuarded([this, cmd](const base::Context& ctx) -> base::Status {
    RunShellLine(ctx, sink_, cmd, cpRoot_, ShellLineLimit());
    return {};
  });
}

// ---- Management commands and listings -----------------------------------------------

bool Controller::managementNotice(std::string_view line) {
  std::vector<std::string_view> words = base::Fields(line);
  if (words.empty()) return false;
  std::string_view first = words[0];
  if (first == "/mcp") {
    if (words.size() < 3 || words[1] != "connect") {
      notice(mcpListText());
    } else if (auto n = ConnectConfiguredMCPServer(words[2]); n) {
      notice("connected " + std::string(words[2]) + " — " + std::to_string(*n) + " tools");
    } else {
      notice("mcp connect: " + n.error().message());
    }
  } else if (first == "/skill" || first == "/skills") {
    // The verb is lowercased, so "/skill ENABLE x" works; with fewer than three words the verb is
    // empty and the listing is shown.
    std::string verb = words.size() >= 3 ? base::ToLower(words[1]) : "";
    if (verb != "enable" && verb != "disable") {
      notice(skillListText());
    } else if (auto st = SetSkillEnabled(words[2], verb == "enable"); st) {
      // verb + "d" yields "enabled" or "disabled".
      notice(verb + "d skill " + std::string(words[2]) +
             " — restart or refresh the session for the prompt and tools to update");
    } else {
      notice("skill " + verb + ": " + st.error().message());
    }
  } else if (first == "/hooks") {
    notice(hookListText());
  } else if (first == "/model") {
    notice(modelListText());
  } else if (first == "/memory") {
    notice(memoryListText());
  } else if (first == "/provider") {
    notice(words.size() == 1 ? providerListText() : providerSwitchText(words[1]));
  } else {
    return false;
  }
  return true;
}

std::string Controller::modelListText() const {
  // The configuration is loaded afresh for each listing, so edits on disk show up without a
  // restart.
  return control::modelListText(config::Load(), label_);
}

std::string Controller::providerListText() const {
  return control::providerListText(config::Load(), label_);
}

std::string Controller::providerSwitchText(std::string_view name) const {
  return control::providerSwitchText(config::Load(), name);
}

std::string Controller::memoryListText() const { return control::memoryListText(Memory().get()); }

std::string Controller::skillListText() const { return control::skillListText(skills_); }

std::string Controller::hookListText() const {
  // Without a hook runner the listing is built from an empty set.
  if (!hooks_) return control::hookListText({});
  return control::hookListText(hooks_->Hooks(), hooks_->LoadWarnings());
}

std::string Controller::mcpListText() const { return control::mcpListText(Host().get()); }

}  // namespace tarnwick::control
