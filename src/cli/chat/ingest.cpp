// One agent event applied to the chat model, in the order the transcript relies on: every
// block that is still streaming is closed before other content is drawn below it.
#include "cli/chat/card.h"
#include "cli/chat/model.h"
#include "cli/render/diffview.h"
#include "cli/render/style.h"
#include "cli/render/toolcard.h"
#include "agent/text_sink.h"
#include "control/controller.h"
#include "i18n/language.h"

namespace tarnwick::cli {

namespace {

// Diff cards longer than this are folded.
constexpr int kDiffCardLines = 40;

}  // namespace

// Closes the open streams in a fixed order: the running tool's output collapses with no more
// output, then reasoning, then the pending answer. Lines committed afterwards therefore land below
// all three.
void chatTUI::finalizeStreamed() {
  collapseToolOutput(toolStreamID, {});
  commitReasoning();
  commitPending();
}

// In native scrollback only the start time and a flag are set. Otherwise a header line and an
// empty text line are committed and their transcript indices are recorded. An open block (index
// not -1) is kept, so consecutive reasoning events extend one block.
void chatTUI::openThinkingBlock() {
  if (nativeScrollback) {
    if (!reasoningNative) {
      thinkStart = clock->Now();
      reasoningNative = true;
    }
    return;
  }
  if (reasoningLineIdx != -1) return;
  commitSpacer();
  thinkStart = clock->Now();
  reasoningLineIdx = static_cast<int>(transcript.size());
  commitLine(dim(std::string("  ▎ ") + std::string(i18n::Active().ChatThinking)));
  reasoningTextIdx = static_cast<int>(transcript.size());
  commitLine({});
  reasoningView.clear();
}

void chatTUI::ingestToolDispatch(const event::Tool& t) {
  // Partial dispatches draw nothing; only the complete call gets a card.
  if (t.Partial) return;
  finalizeStreamed();
  // These two tools draw no card, but the open streams are still closed first.
  if (t.Name == "todo_write" || t.Name == "exit_plan_mode") return;
  commitSpacer();
  // A tool that yields a diff shows the diff, folded past kDiffCardLines, and starts no running
  // state; any other tool gets a card and a running state keyed by its call ID.
  const auto diff = diffBlock(t.Name, t.Args, t, transcriptWidth(), kDiffCardLines);
  if (!diff.empty()) {
    for (const auto& line : diff) commitLine(line);
    return;
  }
  commitLine(toolCard(t.Name, t.Args, transcriptWidth()));
  beginToolRunning(t.ID);
}

void chatTUI::ingestToolResult(const event::Tool& t) {
  collapseToolOutput(t.ID, t.Output);
  if (t.Name == "todo_write" && t.Err.empty()) todoArgs = t.Args;
  if (t.Err.empty()) return;
  // Only a failure adds a line, after the streams close, so the error sits below the tool's card.
  finalizeStreamed();
  commitLine("  " + red("●") + " " + bold(toolDisplayName(t.Name)) + " " + red("⊘ " + t.Err));
}

void chatTUI::confirmBubble() {
  bubblePending = false;
  pendingRestore.clear();
}

void chatTUI::endTurn(const base::Error& err) {
  commitReasoning();
  commitPending();
  confirmBubble();
  // Idle is state 0; queue browsing ends too, so a cursor into pendingInterject does not outlive
  // the turn.
  state = 0;
  queueEditCursor = -1;
  queueEditDraft.clear();
  // A folded paste serves one sent prompt: the blocks that prompt used go.
  if (!pendingPastes.empty()) {
    std::erase_if(pastedBlocks, [&](const pastedBlock& b) {
      return std::find(pendingPastes.begin(), pendingPastes.end(), b.label) != pendingPastes.end();
    });
    pendingPastes.clear();
  }
  const std::string msg = err.message();
  // An empty error or a cancellation, detected by "context canceled" in the message, ends the turn
  // silently; any other error is wrapped to the transcript width in the warning colour.
  if (msg.empty() || msg.find("context canceled") != std::string::npos) return;
  const std::string text = std::string(i18n::Active().ErrorPrefix) + " " + msg;
  commitLine(wrapForViewport(text, transcriptWidth(), cliTheme.warn));
}

void chatTUI::ingestEvent(const event::Event& ev) {
  using event::Kind;
  // A retry event only sets the counters; any other event clears them, so they last until the next
  // non-retry event.
  if (ev.Kind == Kind::kRetry) {
    retryAttempt = static_cast<int>(ev.RetryAttempt);
    retryMax = static_cast<int>(ev.RetryMax);
    return;
  }
  retryAttempt = 0;
  retryMax = 0;
  // A prompt taken back draws nothing of its turn; its end returns the screen to idle.
  if (turnDiscarded) {
    if (ev.Kind == Kind::kTurnDone) {
      turnDiscarded = false;
      state = 0;
    }
    return;
  }
  // Anything the turn produced confirms the prompt: it can no longer be taken back.
  if (ev.Kind != Kind::kTurnStarted && ev.Kind != Kind::kTurnDone) confirmBubble();
  switch (ev.Kind) {
    case Kind::kReasoning:
      openThinkingBlock();
      streamReasoning(ev.Text);
      break;
    case Kind::kText:
      commitReasoning();
      // Reasoning is committed first so the streamed answer text draws below it.
      pending.append(ev.Text);
      streamAnswer();
      break;
    case Kind::kMessage:
      commitReasoning();
      commitPending();
      break;
    case Kind::kTurnDone:
      endTurn(ev.Err);
      break;
    case Kind::kNotice:
      finalizeStreamed();
      commitLine(std::string("  ") + (ev.Level == event::Level::kWarning ? "!" : "·") + " " + ev.Text);
      break;
    case Kind::kPhase:
      finalizeStreamed();
      commitLine("[" + ev.Text + "]");
      break;
    case Kind::kAskRequest:
      finalizeStreamed();
      openChooser(ev.Ask);
      break;
    case Kind::kCompactionStarted:
      finalizeStreamed();
      commitLine(dim(std::string("  ⋯ ") + std::string(i18n::Active().CompactionWorking)));
      break;
    case Kind::kMCPSurfaceReady:
      // The host is refreshed only with a controller present, but the MCP manager is refreshed
      // either way.
      if (ctrl) host = ctrl->Host();
      refreshMCPManager();
      break;
    case Kind::kToolDispatch:
      ingestToolDispatch(ev.Tool);
      break;
    case Kind::kToolResult:
      ingestToolResult(ev.Tool);
      break;
    case Kind::kToolProgress:
      streamToolOutput(ev.Tool.ID, ev.Tool.Output);
      break;
    case Kind::kUsage: {
      // Completion tokens count toward the turn even when the usage line is empty and nothing is
      // drawn.
      if (ev.Usage) turnTokens += ev.Usage->CompletionTokens;
      std::string line = agent::FormatUsageLine(ev.Usage.get(), ev.Pricing.get(), ev.CacheDiagnostics.get());
      if (line.empty()) break;
      finalizeStreamed();
      commitLine(std::move(line));
      break;
    }
    case Kind::kApprovalRequest:
      // The request is only stored; while it is set, handleKey sends keys not taken earlier to the
      // approval banner.
      pendingApproval = ev.Approval;
      recordApprovalSubject();
      break;
    case Kind::kCompactionDone:
      if (ev.Compaction.Summary.empty()) break;
      finalizeStreamed();
      for (auto& line : compactionCardLines(ev.Compaction.Trigger, ev.Compaction.Messages,
                                            ev.Compaction.Summary, ev.Compaction.Archive)) {
        commitLine(std::move(line));
      }
      break;
    default:
      break;
  }
}

}  // namespace tarnwick::cli
