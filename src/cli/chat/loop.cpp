// The chat model's update loop: construction, the first commands, the dispatch of every
// message that is not a key or mouse message, the drain of agent events, the prints of
// native scroll-back mode and the balance and status-line commands.
#include "cli/chat/loop.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/env.h"
#include "base/json.h"
#include "base/text.h"
#include "billing/billing.h"
#include "cli/render/md.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "control/controller.h"
#include "hook/hook.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "style/wrap.h"
#include "tui/clock.h"
#include "tui/spinner.h"

namespace tarnwick::cli {

namespace {

// Events one update takes after the one that woke it, so a burst is drawn in few frames;
// small enough that a key typed during a fast stream waits only for a few of them.
constexpr int kEventDrain = 64;
// The longest a status-line command may run before its output is taken as it stands.
constexpr auto kStatuslineLimit = std::chrono::seconds(2);
// Used both as the character limit and as the line limit of the input.
constexpr int kInputLimit = 16384;

// Calls getcwd into a 4096-byte buffer and returns "" on failure. Going through c_str cuts the
// string at the terminator, which drops the unused zero bytes.
std::string currentDir() {
  std::string buf(4096, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
  return buf.c_str();
}

}  // namespace

// Defaults to the real check; newChatTUI treats an empty function as "not Termux".
std::function<bool()> isTermuxTerminalFn = isTermuxTerminal;

bool isTermuxTerminal() {
  for (const char* v : {"TERMUX_VERSION", "TERMUX_APP_PID", "TERMUX__PREFIX"}) {
    if (!base::env::Get(v).empty()) return true;
  }
  // Also counts as Termux when PREFIX contains "/com.termux/", even if none of the three variables
  // is set.
  return base::env::Get("PREFIX").find("/com.termux/") != std::string::npos;
}

void configureChatTextarea(tui::TextArea& ta) {
  ta.SetPrompt("");
  ta.SetCharLimit(kInputLimit);
  ta.SetMaxLines(kInputLimit);
  ta.SetShowLineNumbers(false);
  ta.SetMinHeight(1);
  ta.SetMaxHeight(5);
  ta.SetHeight(1);
  ta.SetDynamicHeight(true);
  applyTextareaTheme(ta);
  ta.SetVirtualCursor(false);
  // Plain Enter submits; the screen takes it before the text area sees it.
  ta.SetNewlineKeys({"alt+enter", "ctrl+j", "shift+enter"});
  ta.Focus();
}

std::unique_ptr<chatTUI> newChatTUI(std::shared_ptr<control::Controller> ctrl, std::string missing,
                                    std::optional<base::Channel<event::Event>> eventCh, int width) {
  const bool termux = isTermuxTerminalFn ? isTermuxTerminalFn() : false;
  // On Termux the model starts in native scroll-back mode with reasoning shown; elsewhere both are
  // off.
  auto m = std::make_unique<chatTUI>(chatTUI::options{.nativeScrollback = termux, .showReasoning = termux});
  configureChatTextarea(m->input);
  m->spinner.SetStyle(themeStyle(cliTheme.accent.hex, cliTheme.accent.xterm));
  m->missing = std::move(missing);
  m->eventCh = std::move(eventCh);
  m->renderer = newMarkdownRenderer(width);
  m->viewport.SetWidth(std::max(width, 1));
  // Without a controller, the label, history, host, commands and skills keep their defaults.
  if (ctrl) {
    m->label = ctrl->Label();
    m->history = ctrl->History();
    m->host = ctrl->Host();
    m->commands = ctrl->Commands();
    m->skills = ctrl->Skills();
  }
  // The controller is moved only after its fields have been read above.
  m->ctrl = std::move(ctrl);
  return m;
}

// Splits after every n-th line feed. For example, "a\nb\nc" with n=2 gives "a\nb" and "c", while
// "a\nb" with n=2 stays one piece. A trailing line feed leaves an empty last piece, and empty text
// gives one empty piece.
std::vector<std::string> chunkLines(std::string_view text, int n) {
  const size_t per = static_cast<size_t>(std::max(n, 1));
  std::vector<std::string> pieces;
  size_t from = 0;
  while (true) {
    size_t at = from;
    size_t lines = 0;
    while (lines < per) {
      at = text.find('\n', at);
      if (at == std::string_view::npos) break;
      ++lines;
      // The cursor steps past a feed only when more lines are still needed, so the last feed found
      // becomes the cut point.
      if (lines < per) ++at;
    }
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(from));
      return pieces;
    }
    pieces.emplace_back(text.substr(from, at - from));
    from = at + 1;
  }
}

std::string runStatuslineCmd(std::string_view command, std::string_view input) {
  hook::SpawnInput in;
  in.Command = std::string(command);
  in.Stdin = std::string(input) + "\n";
  in.Timeout = kStatuslineLimit;
  const hook::SpawnResult r = hook::DefaultSpawner(base::Context::Background(), in);
  std::string_view out = base::TrimSpace(r.Stdout);
  // When the output has no line feed, find returns npos and substr keeps the whole trimmed output.
  return std::string(base::TrimSpace(out.substr(0, out.find('\n'))));
}

tui::Cmd chatTUI::Init() {
  std::vector<tui::Cmd> cmds{input.Blink(), waitForEvent(), fetchBalance(), runStatusline()};
  // Git status is fetched only when no status-line command is set; handleAgentEvent follows the
  // same rule.
  if (statuslineCmd.empty()) cmds.push_back(refreshGitStatus());
  return tui::Batch(std::move(cmds));
}

// Records the viewport offset, runs update and lays out again. On the alternate screen, when the
// offset has changed, the batch clears the screen before the update's command.
tui::Cmd chatTUI::Update(const tui::Msg& msg) {
  const int offset = viewport.YOffset();
  tui::Cmd cmd = update(msg);
  layout();
  if (!nativeScrollback && viewport.YOffset() != offset) {
    return tui::Batch({tui::ClearScreen(), std::move(cmd)});
  }
  return cmd;
}

// Mouse, auto-scroll and key messages return from their handlers at once. Pastes and clipboard
// pastes return only when their handler takes them and otherwise go on to the text area. Every
// other message updates state, reaches the text area, and ends in finalize.
tui::Cmd chatTUI::update(const tui::Msg& msg) {
  std::vector<tui::Cmd> cmds;
  if (const auto* mm = msg.As<tui::MouseMsg>()) return handleMouse(*mm);
  if (msg.Is<autoScrollMsg>()) return handleAutoScroll();
  if (const auto* k = msg.As<tui::KeyMsg>()) return handleKeyPress(*k, msg);
  if (const auto* p = msg.As<tui::PasteMsg>()) {
    if (auto taken = handlePaste(*p)) return std::move(*taken);
  }
  if (const auto* cp = msg.As<clipboardPasteMsg>()) {
    if (auto taken = handleClipboardPaste(*cp)) return std::move(*taken);
  }
  if (const auto* ws = msg.As<tui::WindowSizeMsg>()) {
    handleWindowSize(*ws);
  } else if (msg.Is<tui::SpinnerTickMsg>()) {
    // The spinner and elapsed ticks are scheduled again only while state is 1, so their chains
    // stop by themselves in any other state.
    if (state == 1) cmds.push_back(spinner.Update(msg));
  } else if (msg.Is<elapsedTickMsg>()) {
    if (state == 1) {
      // Whole seconds since runStart, measured on the model's clock.
      elapsed = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(clock->Now() - runStart).count());
      tickToolRunning();
      cmds.push_back(tui::Tick(std::chrono::seconds(1), [](tui::TimePoint) -> tui::Msg { return elapsedTickMsg{}; }));
    }
  } else if (const auto* ev = msg.As<agentEventMsg>()) {
    cmds.push_back(handleAgentEvent(*ev));
  } else if (const auto* b = msg.As<balanceMsg>()) {
    balance = b->text;
  } else if (const auto* s = msg.As<statuslineMsg>()) {
    statuslineOut = s->out;
  } else if (const auto* gs = msg.As<gitStatusMsg>()) {
    gitState = gs->status;
  } else if (const auto* sw = msg.As<modelSwitchMsg>()) {
    cmds.push_back(handleModelSwitch(*sw));
  } else if (const auto* cd = msg.As<compactDoneMsg>()) {
    handleCompactDone(*cd);
  } else if (msg.Is<summaryDoneMsg>()) {
    handleSummaryDone();
  } else if (const auto* pr = msg.As<promptResolvedMsg>()) {
    cmds.push_back(handlePromptResolved(*pr));
  } else if (const auto* rr = msg.As<refsResolvedMsg>()) {
    cmds.push_back(handleRefsResolved(*rr));
  } else if (const auto* ext = msg.As<mcpExternalDoneMsg>()) {
    if (ext->err) {
      notice(ext->label + ": " + ext->err.message());
    } else if (!ext->target.empty()) {
      notice(ext->label + ": " + ext->target);
    }
  } else if (const auto* mc = msg.As<mcpConnectDoneMsg>()) {
    handleMCPConnectDone(*mc);
  } else if (const auto* ci = msg.As<clipboardImageMsg>()) {
    handleClipboardImage(*ci);
  } else if (const auto* cc = msg.As<clipboardCopyMsg>()) {
    notice("copy: " + cc->err.message());
  } else if (msg.Is<printedMsg>()) {
    // Clearing the in-flight flag lets the next finalize print the lines committed while this
    // print ran.
    printInFlight = false;
  }
  // The tail: the text area sees every message (keys, pastes, its blink) last.
  cmds.push_back(input.Update(msg));
  if (msg.Is<tui::PasteMsg>()) updateCompletion();  // a paste the text area took as typed text
  return finalize(std::move(cmds));
}

// Every resize sets the input width to the terminal width minus 4 (at least 1) and builds a
// renderer for the new transcript width. Only the first resize, guarded by started, draws the
// banner and replays history.
void chatTUI::handleWindowSize(const tui::WindowSizeMsg& ws) {
  width = ws.width;
  height = ws.height;
  input.SetWidth(std::max(width - 4, 1));
  renderer = newMarkdownRenderer(transcriptWidth());
  if (started) return;
  started = true;
  std::string text = renderTUIBanner(label, missing, transcriptWidth());
  if (!history.empty()) {
    const std::shared_ptr<mdRenderer> replay = newMarkdownRenderer(transcriptWidth());
    for (std::string& section : replaySectionsFor(history, transcriptWidth(), *replay, replayLimit())) {
      text += section;
    }
    // The history is cleared after replay so that it is replayed only once.
    history.clear();
  }
  while (text.ends_with('\n')) text.pop_back();
  commitLine(std::move(text));
}

// handleKey gets the key first. A key it does not take goes to the text area, and completion is
// then refreshed for the changed text.
tui::Cmd chatTUI::handleKeyPress(const tui::KeyMsg& k, const tui::Msg& msg) {
  std::optional<tui::Cmd> taken = handleKey(k);
  if (taken) return finalize({std::move(*taken)});
  tui::Cmd cmd = input.Update(msg);
  updateCompletion();
  return finalize({std::move(cmd)});
}

tui::Cmd chatTUI::handleRefsResolved(const refsResolvedMsg& m) {
  for (const std::string& err : m.errs) notice(err);
  std::string prompt = m.sent;
  if (m.block) {
    const std::string context = provider::ContentString(*m.block);
    // For example, the prompt "fix it" with context "X" becomes "Referenced context:\n\nX\n\nfix
    // it". The display and restore texts stay as they came.
    if (!context.empty()) prompt = "Referenced context:\n\n" + context + "\n\n" + m.sent;
  }
  // Attached images go with the prompt as image parts.
  if (const auto* parts = m.block ? m.block->Parts() : nullptr) {
    for (const provider::ContentPart& p : *parts) {
      if (p.ImageURL) turnImages.push_back(p);
    }
  }
  return startTurnWithRaw(prompt, m.display, m.restore, m.restore);
}

// Takes the event that woke the update plus up to 64 more that are already queued, using TryRecv
// so it never blocks. It notes whether a turn ended and whether any tool that is not read-only
// returned.
tui::Cmd chatTUI::handleAgentEvent(const event::Event& first) {
  bool turnDone = false, filesChanged = false;
  auto take = [&](const event::Event& ev) {
    ingestEvent(ev);
    turnDone = turnDone || ev.Kind == event::Kind::kTurnDone;
    filesChanged = filesChanged || (ev.Kind == event::Kind::kToolResult && !ev.Tool.ReadOnly);
  };
  take(first);
  for (int i = 0; i < kEventDrain && eventCh; ++i) {
    std::optional<event::Event> ev = eventCh->TryRecv();
    if (!ev) break;
    take(*ev);
  }
  // The listener is armed again for the next event, because each waitForEvent command delivers
  // only one.
  std::vector<tui::Cmd> cmds{waitForEvent()};
  if (turnDone) {
    cmds.push_back(fetchBalance());
    cmds.push_back(runStatusline());
    // The feedback queued while the turn ran goes out next, one line per turn.
    if (!pendingInterject.empty()) {
      const std::string next = std::move(pendingInterject.front());
      pendingInterject.erase(pendingInterject.begin());
      queueEditCursor = -1;
      queueEditDraft.clear();
      // The queued line is used as its own prompt, display text and restore text, and the
      // queue-edit state is reset first.
      cmds.push_back(startTurnWithRaw(next, next, next, next));
    }
  }
  // A turn end or a write can change the working tree, so git status is refreshed when no
  // status-line command is set.
  if ((turnDone || filesChanged) && statuslineCmd.empty()) cmds.push_back(refreshGitStatus());
  return tui::Batch(std::move(cmds));
}

tui::Cmd chatTUI::handleModelSwitch(const modelSwitchMsg& m) {
  // Both pending markers are cleared before the error check, so a failed switch also ends the
  // pending state.
  modelSwitchPending = false;
  pendingModelSwitch = nullptr;
  if (m.err) {
    notice("model: " + m.err.message());
    return nullptr;
  }
  ctrl = m.ctrl;
  label = m.label;
  commands = m.commands;
  skills = m.skills;
  host = m.host;
  modelRef = m.ref;
  refreshEffortStatus();
  // The previous controller is kept in oldControllers rather than dropped here.
  if (m.oldCtrl) oldControllers.push_back(m.oldCtrl);
  notice(i18n::Format(i18n::Active().ModelSwitchedFmt, label));
  return tui::Batch({fetchBalance(), runStatusline()});
}

// Returns the rows above the bottom block, and at least 1. For example, height 40 with 7 bottom
// rows gives 33. An unknown height (0 or less) gives 100.
int chatTUI::scrollChunkHeight() {
  if (height <= 0) return 100;
  return std::max(height - bottomRows(), 1);
}

tui::Cmd chatTUI::finalize(std::vector<tui::Cmd> cmds) {
  cmds.push_back(printPending());
  return tui::Batch(std::move(cmds));
}

tui::Cmd chatTUI::printPending() {
  // On the alternate screen the transcript viewport shows them; nothing goes above.
  if (!nativeScrollback) pendingCommit.clear();
  // While a print is in flight, new lines wait in pendingCommit.
  if (pendingCommit.empty() || printInFlight) return nullptr;
  // Moves the committed lines out and leaves pendingCommit empty for the lines that come next.
  const std::vector<std::string> slots = std::exchange(pendingCommit, {});
  std::string text;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (i > 0) text += '\n';
    text += slots[i];
  }
  // After hard wrapping, each line is at most one terminal row wide, so chunkLines' line count
  // matches the rows each piece takes.
  if (width > 0) text = style::HardWrap(text, width, true);
  while (text.ends_with('\n')) text.pop_back();
  // Pieces no taller than the room above the bottom block, so each prints whole.
  std::vector<tui::Cmd> prints;
  for (std::string& piece : chunkLines(text, scrollChunkHeight())) prints.push_back(tui::Println(std::move(piece)));
  // Commands run concurrently, so one print is in flight at a time: its end comes back as
  // printedMsg and releases the lines committed meanwhile.
  prints.push_back([](const base::Context&) -> tui::Msg { return printedMsg{}; });
  printInFlight = true;
  return tui::Sequence(std::move(prints));
}

tui::Cmd chatTUI::waitForEvent() const {
  if (!eventCh) return nullptr;
  // The channel is copied into the command, which blocks on Recv until an event arrives or the
  // context ends.
  return [ch = *eventCh](const base::Context& ctx) mutable -> tui::Msg {
    auto ev = ch.Recv(ctx);
    // A closed queue or the program's end stops the listening.
    if (!ev || !*ev) return {};
    return agentEventMsg{std::move(**ev)};
  };
}

tui::Cmd chatTUI::fetchBalance() const {
  if (!ctrl) return nullptr;
  return [c = ctrl](const base::Context&) -> tui::Msg {
    // Queries with a background context. A failed query yields an empty text, which replaces the
    // shown balance.
    auto b = c->Balance(base::Context::Background());
    return balanceMsg{b ? billing::Display(*b) : std::string()};
  };
}

// Builds a JSON object with four keys: contextUsed, contextWindow, cwd and model. Without a
// controller, both context numbers are 0.
std::string chatTUI::statuslineInput() const {
  int64_t used = 0, window = 0;
  if (ctrl) std::tie(used, window) = ctrl->ContextSnapshot();
  base::JsonWriter w;
  w.BeginObject();
  w.Key("contextUsed").Int(used);
  w.Key("contextWindow").Int(window);
  w.Key("cwd").String(currentDir());
  w.Key("model").String(label);
  w.EndObject();
  return w.Take();
}

tui::Cmd chatTUI::runStatusline() const {
  if (statuslineCmd.empty()) return nullptr;
  // The input is built when the command is created, so the command reports the state at that
  // moment.
  return [cmd = statuslineCmd, in = statuslineInput()](const base::Context&) -> tui::Msg {
    return statuslineMsg{runStatuslineCmd(cmd, in)};
  };
}

}  // namespace tarnwick::cli
