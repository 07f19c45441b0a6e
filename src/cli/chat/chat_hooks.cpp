// /hooks on the chat screen: the hooks the running controller loaded, and trusting the
// project's own hooks. Trust is recorded for the next start; the running controller keeps
// the hooks it was built with.
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "cli/chat/args.h"
#include "cli/chat/dialog_row.h"
#include "cli/chat/model.h"
#include "cli/render/view_helpers.h"
#include "control/controller.h"
#include "hook/runner.h"
#include "style/width.h"

namespace tarnwick::cli {

namespace {

// The current working directory, or "." when it cannot be read. Both the listing and the trust
// subcommand use it as the project root.
std::string hooksProjectDir() {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return ec ? std::string(".") : cwd;
}

// The matcher column: the tool pattern for the tool events ("*" when empty), else "-".
std::string hookMatcher(const hook::ResolvedHook& h) {
  if (h.Event != "PreToolUse" && h.Event != "PostToolUse") return "-";
  return h.Match.empty() ? "*" : h.Match;
}

}  // namespace

void chatTUI::runHooksSubcommand(std::string_view line) {
  const std::vector<std::string> words = tokenizeArgs(line);
  // The subcommand is matched case-insensitively, and any words after it are ignored.
  const std::string sub = words.size() > 1 ? base::ToLower(words[1]) : std::string();
  const std::string dir = hooksProjectDir();
  if (sub.empty() || sub == "ls" || sub == "list") {
    hooksList(dir);
  } else if (sub == "trust") {
    if (auto st = hook::Trust(dir); !st) {
      notice("hooks trust: " + st.error().message());
    } else {
      notice("trusted this project's hooks — they load on the next /new or restart");
    }
  } else {
    // This branch is reached only with a non-empty sub, so words[1] exists. It echoes the word as
    // typed, not lowercased.
    notice("unknown /hooks subcommand " + words[1] + " — try: /hooks, /hooks trust");
  }
}

void chatTUI::hooksList(const std::string& projectDir) {
  std::vector<hook::ResolvedHook> hooks;
  // Without a controller or a hook runner the list is empty, but the trust footer is still shown.
  if (ctrl && ctrl->HookRunner()) hooks = ctrl->HookRunner()->Hooks();
  commitLine(renderHooks(transcriptWidth(), hooks, hook::IsTrusted(projectDir), hook::ProjectDefinesHooks(projectDir)));
}

std::string chatTUI::renderHooks(int w, const std::vector<hook::ResolvedHook>& hooks, bool trusted,
                                 bool projectDefinesHooks) {
  if (w <= 0) w = 80;
  std::string out = viewHeader("hooks (%d active)", static_cast<int>(hooks.size()));
  for (const hook::ResolvedHook& h : hooks) {
    // The command column gets what is left after the event column (16, or the event's width when
    // wider) and 21 columns for the indent, two 8-wide columns and three spaces. For example, w=80
    // with a short event leaves 80−16−21=43 columns, and never fewer than 1.
    const int cut = w - std::max(16, style::Width(h.Event)) - 21;
    out += "\n  " + padRunes(h.Event, 16) + " " + viewMeta(padRunes(h.Scope, 8)) + " " +
           viewMeta(padRunes(hookMatcher(h), 8)) + " " + viewCompactText(h.Command, std::max(1, cut));
  }
  std::string footer;
  // Trust takes precedence. The "not trusted, run /hooks trust" footer appears only for an
  // untrusted project that defines hooks of its own.
  if (trusted) {
    footer = "project trusted · config: project .tarnwick/settings.json + global ~/.tarnwick/settings.json";
  } else if (projectDefinesHooks) {
    footer = "project hooks are not trusted; run /hooks trust to enable shell-command hooks";
  } else {
    footer = "project not trusted · config: project .tarnwick/settings.json + global ~/.tarnwick/settings.json";
  }
  // The footer is cut at its end to w−2 columns, with at least 1.
  out += "\n\n" + viewHint(compactEnd(footer, std::max(1, w - 2)));
  return out;
}

}  // namespace tarnwick::cli
