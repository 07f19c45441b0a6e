// The chat model in a real terminal: a tui::Program runs it and replays one scripted turn
// through ingestEvent in the update loop's order (reasoning, an answer in paragraphs, a
// tool card with its running line and output, a diff card, an approval, the turn's end).
// The approval waits for "y"; "q" quits. --native selects native scroll-back mode.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "event/event.h"
#include "platform/signals.h"
#include "tui/input.h"
#include "tui/msg.h"
#include "tui/program.h"

namespace tarnwick::cli {
namespace {

// Wraps a scripted event, so demoChat::Update can tell replayed events apart from the messages the
// base model handles itself.
struct eventMsg {
  event::Event ev;
};

// Builds an event that has only its kind and text set.
event::Event ev(event::Kind k, std::string text = {}) {
  event::Event e;
  e.Kind = k;
  e.Text = std::move(text);
  return e;
}

// Builds a tool event; the ID ties a dispatch to the progress and result events that follow it.
event::Event toolEvent(event::Kind k, const std::string& id, const std::string& name, const std::string& args,
                       const std::string& output = {}) {
  event::Event e = ev(k);
  e.Tool.ID = id;
  e.Tool.Name = name;
  e.Tool.Args = args;
  e.Tool.Output = output;
  return e;
}

// Up to the approval.
std::vector<event::Event> firstPart() {
  // The answer is split over several text events, with blank lines between paragraphs, so it
  // arrives as a stream. The eight STEP lines make a list long enough to take many rows.
  std::vector<event::Event> s;
  s.push_back(ev(event::Kind::kTurnStarted));
  s.push_back(ev(event::Kind::kReasoning, "Reading the build files "));
  s.push_back(ev(event::Kind::kReasoning, "before answering."));
  s.push_back(ev(event::Kind::kText, "ANSWER-ONE: the build has three steps.\n"));
  s.push_back(ev(event::Kind::kText, "\nANSWER-TWO: each step runs in its own process.\n\n"));
  for (int i = 1; i <= 8; ++i) s.push_back(ev(event::Kind::kText, "- STEP-" + std::to_string(i) + "\n"));
  s.push_back(ev(event::Kind::kText, "\n"));
  s.push_back(ev(event::Kind::kMessage));
  s.push_back(toolEvent(event::Kind::kToolDispatch, "t1", "bash", R"({"command":"ls build"})"));
  // Two progress events stream partial output. The result then repeats the full output and ends
  // the bash card.
  s.push_back(toolEvent(event::Kind::kToolProgress, "t1", "bash", "", "OUT-alpha\nOUT-beta\n"));
  s.push_back(toolEvent(event::Kind::kToolProgress, "t1", "bash", "", "OUT-gamma\n"));
  s.push_back(toolEvent(event::Kind::kToolResult, "t1", "bash", R"({"command":"ls build"})",
                        "OUT-alpha\nOUT-beta\nOUT-gamma\n"));
  event::Event edit = toolEvent(event::Kind::kToolDispatch, "t2", "edit_file",
                                R"({"path":"notes.txt","old_string":"old line","new_string":"new line"})");
  // The edit carries a unified diff with one added and one removed line, and the counts match it,
  // so the diff card is drawn.
  edit.Tool.Diff = "--- a/notes.txt\n+++ b/notes.txt\n@@ -1 +1 @@\n-DIFF-old line\n+DIFF-new line\n";
  edit.Tool.Added = 1;
  edit.Tool.Removed = 1;
  s.push_back(edit);
  s.push_back(toolEvent(event::Kind::kToolResult, "t2", "edit_file", edit.Tool.Args, "ok"));
  event::Event approval = ev(event::Kind::kApprovalRequest);
  // The script ends at this approval. The rest waits until "y" is pressed in Update.
  approval.Approval = {"a1", "bash", "rm -r build/tmp"};
  s.push_back(approval);
  return s;
}

// After the approval.
std::vector<event::Event> secondPart() {
  return {ev(event::Kind::kText, "FINAL: the build is clean.\n"), ev(event::Kind::kTurnDone)};
}

// Each event is moved into its own command that yields an eventMsg. tui::Sequence runs these in
// list order, so ingestEvent sees the events in the order the script builds them.
tui::Cmd replay(std::vector<event::Event> events) {
  std::vector<tui::Cmd> cmds;
  for (event::Event& e : events) {
    cmds.push_back([e = std::move(e)](const base::Context&) -> tui::Msg { return eventMsg{e}; });
  }
  return tui::Sequence(std::move(cmds));
}

class demoChat : public chatTUI {
 public:
  explicit demoChat(options o) : chatTUI(std::move(o)) {}

  tui::Cmd Init() override { return replay(firstPart()); }

  // A scripted turn has no user prompt. So on kTurnStarted the model is set to running and the
  // user line is committed before the event is ingested, and kTurnDone sets it back to idle.
  tui::Cmd Update(const tui::Msg& msg) override {
    tui::Cmd extra;
    if (const auto* e = msg.As<eventMsg>()) {
      if (e->ev.Kind == event::Kind::kTurnStarted) {
        state = 1;
        commitSpacer();
        commitLine("› USER: walk me through the build");
      }
      ingestEvent(e->ev);
      if (e->ev.Kind == event::Kind::kTurnDone) state = 0;
    } else if (const auto* k = msg.As<tui::KeyMsg>()) {
      if (k->String() == "q") return tui::Quit();
      // "y" counts only while an approval is pending. It clears the approval and queues the rest
      // of the script.
      if (k->String() == "y" && pendingApproval) {
        pendingApproval.reset();
        extra = replay(secondPart());
      }
    }
    // The base Update runs for every message, scripted or not. Its command comes first in the
    // sequence, and the replay of the second part follows it.
    tui::Cmd printed = chatTUI::Update(msg);
    return tui::Sequence({printed, extra});
  }
};

}  // namespace
}  // namespace tarnwick::cli

int main(int argc, char** argv) {
  using namespace tarnwick;
  bool native = false;
  // "--native" anywhere among the arguments turns on native scroll-back; any other argument is
  // ignored.
  for (int i = 1; i < argc; ++i) native = native || std::string(argv[i]) == "--native";
  // If signal handling cannot be set up, the demo prints the error and exits with status 1 before
  // drawing anything.
  if (auto st = platform::InitSignals(); !st) {
    std::fprintf(stderr, "error: %s\n", st.error().message().c_str());
    return 1;
  }
  cli::InitTheme();
  cli::chatTUI::options o;
  o.nativeScrollback = native;
  auto model = std::make_shared<cli::demoChat>(o);
  model->label = "demo-model";
  cli::controllerValues cv;
  // The status rows read these fixed values, with approval mode "ask", because the demo model has
  // no controller to ask.
  cv.present = true;
  cv.toolApprovalMode = "ask";
  model->valuesOverride = cv;
  // The input has no virtual cursor and grows with its text up to six rows, as in the frame tests.
  model->input.SetVirtualCursor(false);
  model->input.SetDynamicHeight(true);
  model->input.SetMaxHeight(6);
  model->input.Focus();
  // Room for the first frame below what the shell printed.
  if (native) std::fputs(std::string(static_cast<size_t>(model->bottomRows()), '\n').c_str(), stdout);
  std::fflush(stdout);
  tui::Program program(model);
  // Only a terminate signal stops the program; the callback returns false for every other signal.
  platform::SignalSubscription quitOnTerm = platform::SubscribeSignals([&](platform::Signal s) {
    if (s != platform::Signal::kTerminate) return false;
    program.Quit();
    return true;
  });
  // A failed run prints its error and gives exit status 1.
  auto result = program.Run();
  if (!result) {
    std::fprintf(stderr, "error: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
