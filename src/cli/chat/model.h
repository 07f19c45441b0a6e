// The chat model: the state of the full-screen chat, its transcript slots and the view
// drawn from them. The chat screen's update loop owns it; every method runs on that loop.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "agent/branch.h"
#include "base/error.h"
#include "cli/chat/dialog_row.h"
#include "checkpoint/checkpoint.h"
#include "config/config.h"
#include "cli/chat/git_status.h"
#include "cli/chat/mcp_manager.h"
#include "cli/chat/messages.h"
#include "cli/chat/skill_picker.h"
#include "cli/chat/stream.h"
#include "cli/render/md.h"
#include "cli/render/style.h"
#include "control/slash_items.h"
#include "event/event.h"
#include "hook/hook.h"
#include "instruction/instruction.h"
#include "outputstyle/outputstyle.h"
#include "plugin/client.h"
#include "provider/message.h"
#include "tui/clock.h"
#include "tui/frame.h"
#include "tui/msg.h"
#include "tui/program.h"
#include "tui/spinner.h"
#include "tui/textarea.h"
#include "tui/viewport.h"

namespace tarnwick::control {
class Controller;
}
namespace tarnwick::config {
struct Config;
}

namespace tarnwick::cli {

/// The dialogs and panels of the chat screen and of the manager dialogs, reached through
/// one interface so the view can draw them. Every dialog is closed by default and draws
/// nothing; the chat screen and the manager dialogs supply the real ones.
class chatDialogs {
 public:
  virtual ~chatDialogs() = default;
  // Each returns its panel as lines joined by "\n" without a trailing line end, or ""
  // when closed.
  virtual std::string renderChooser() { return {}; }
  virtual std::string renderRewind() { return {}; }
  virtual std::string renderResumePicker() { return {}; }
  virtual std::string renderCompletion() { return {}; }
  virtual std::string renderClearConfirm(int /*width*/) { return {}; }
  virtual std::string renderMCPManager(int /*width*/) { return {}; }
  virtual std::string renderMCPImport() { return {}; }
  virtual std::string renderSkillPicker() { return {}; }

  // Which dialogs are open (a dialog may be open and still draw nothing).
  virtual bool chooserOpen() const { return false; }
  virtual bool chooserTyping() const { return false; }
  virtual bool rewindOpen() const { return false; }
  virtual bool resumePickOpen() const { return false; }
  virtual bool mcpOpen() const { return false; }
  virtual bool clearConfirmOpen() const { return false; }
  virtual bool mcpImportOpen() const { return false; }
  virtual bool skillPickOpen() const { return false; }
  /// The MCP manager's stage (0 list, 1 detail, 2 tools, 3 logs, 4 connection mode,
  /// 5 confirm remove, 6 confirm clearing authorisation) and its number of servers.
  virtual int mcpStage() const { return 0; }
  virtual int mcpServerCount() const { return 0; }
  /// The skill manager's mode: "skills", "sources", "source-skills", "detail" or
  /// "confirm-delete".
  virtual std::string skillPickMode() const { return "skills"; }
};

/// The controller's values the status rows show, read once per frame.
struct controllerValues {
  bool present = false;            // a controller exists
  std::string toolApprovalMode;    // "ask", "auto", "yolo"; "" without a controller
  int64_t lastPromptTokens = 0;    // prompt tokens of the last request
  int64_t contextWindow = 0;       // the model's context window; 0 when unknown
  double compactRatio = 0;         // share of the window at which compaction starts
  int64_t cacheHits = 0;           // the session's prompt-cache hit and miss tokens
  int64_t cacheMisses = 0;
  bool haveLastUsage = false;      // the last request reported usage
  int64_t lastPromptTokensUsage = 0;  // of the last usage: prompt tokens,
  int64_t lastCacheHitTokens = 0;     // cached prompt tokens
  int64_t lastCacheMissTokens = 0;    // and uncached prompt tokens
  int runningJobs = 0;             // background jobs still running

  /// Reads the values from ctrl (absent: the zero record).
  static controllerValues from(const control::Controller* ctrl);
};

/// A position in the wrapped transcript: wrapped-line index and display column.
struct selPos {
  int line = 0;
  int col = 0;
  bool operator==(const selPos&) const = default;
};

/// The mouse selection: where the drag began and where it is now.
struct selection {
  bool active = false;
  selPos anchor;
  selPos head;
  bool empty() const { return anchor == head; }
  /// Start and end in reading order (on a tie the anchor first).
  std::pair<selPos, selPos> ordered() const;
};

/// The chat model.
class chatTUI : public tui::Model {
 public:
  struct options {
    bool nativeScrollback = false;
    bool showReasoning = true;
    std::string statuslineCmd;
    std::shared_ptr<tui::Clock> clock;  // default: the system clock
    std::shared_ptr<chatDialogs> dialogs;  // default: every dialog closed
  };

  chatTUI() : chatTUI(options{}) {}
  explicit chatTUI(options opts);

  // ---- tui::Model ----
  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  tui::Frame View() override;

  // ---- state (Part of the model the view reads and writes) ----
  std::shared_ptr<control::Controller> ctrl;
  std::string label;
  int width = 0, height = 0;
  bool nativeScrollback = false;
  tui::TextArea input;
  tui::Spinner spinner;
  int state = 0;  // 0 idle, 1 while a turn runs
  int elapsed = 0;
  int retryAttempt = 0, retryMax = 0;
  int64_t turnTokens = 0;
  std::string balance;
  bool planMode = false;
  std::vector<std::string> pendingInterject;
  std::string effortLevel;
  std::string statuslineCmd;
  std::string statuslineOut;
  gitStatus gitState;  // the last read received in a gitStatusMsg
  int statusLineCount = 2;
  std::string todoArgs;
  tui::Viewport viewport;
  std::vector<std::string> wrappedLines;
  selection sel;
  std::optional<event::Approval> pendingApproval;
  std::shared_ptr<chatDialogs> dialogs;
  std::shared_ptr<tui::Clock> clock;

  std::vector<std::string> transcript;
  std::vector<std::string> pendingCommit;
  bool transcriptDirty = false;

  std::string reasoning;
  std::string pending;
  std::string reasoningView;
  int reasoningLineIdx = -1;
  int reasoningTextIdx = -1;
  int answerIdx = -1;
  bool reasoningNative = false;
  tui::TimePoint thinkStart{};
  bool showReasoning = true;
  size_t answerFlushed = 0;
  std::shared_ptr<mdRenderer> renderer;
  /// The streamed answer's last slot, which holds its part still open to change; -1 when
  /// none. The slots from answerIdx up to it hold finished blocks.
  int answerTailIdx = -1;
  answerStream answerState;

  std::string toolStreamID;
  int toolStreamIdx = -1;
  std::vector<std::string> toolTail;
  std::string toolPartial;
  int toolLineCount = 0;
  tui::TimePoint toolStreamStart{};
  int toolStreamFrame = 0;
  std::map<std::string, std::string> shellOutputs;
  std::map<std::string, bool> shellExpanded;
  std::map<std::string, int> shellTranscriptIdx;
  std::map<std::string, int> toolLineCountByID;

  // ---- transcript slots and the layout step ----
  /// The viewport shows wrappedLines in place (no copy per frame), so the model stays
  /// where it was built.
  chatTUI(const chatTUI&) = delete;
  chatTUI& operator=(const chatTUI&) = delete;
  /// Appends text as one slot and as one line still to be printed into the scroll-back.
  void commitLine(std::string text);
  /// Appends an empty slot unless the transcript is empty or its last slot is blank.
  void commitSpacer();
  /// Appends the faint "  · " + text as commitLine does.
  void notice(std::string_view text);
  /// Replaces slot idx in place and marks the transcript for re-wrapping.
  void replaceSlot(int idx, std::string text);
  /// Inserts text as a new slot at idx (viewport mode); the recorded slots from idx on
  /// move down by one.
  void insertSlot(int idx, std::string text);
  /// Columns the transcript's content is laid out in: the terminal's width less the
  /// scrollbar's column in viewport mode, the whole width in native scroll-back mode
  /// (at least 1; 0 while the width is unknown).
  int transcriptWidth() const;
  /// After every message: status row count, viewport size, re-wrap when needed.
  void layout();
  /// Collapses the open tool output, then closes the thinking block and the answer.
  void finalizeStreamed();
  /// Hands one agent event to the streaming and commit functions.
  void ingestEvent(const event::Event& ev);
  /// The thinking block's header and text slots, opened by the first reasoning delta.
  void openThinkingBlock();
  void ingestToolDispatch(const event::Tool& t);
  void ingestToolResult(const event::Tool& t);

  // ---- transcript view ----
  std::string renderTranscript() const;
  std::string selectedText() const;

  // ---- streaming of reasoning and answers ----
  void streamReasoning(std::string_view delta);
  void commitReasoning();
  void streamAnswer();
  void commitPending();
  /// Removes slot idx; the recorded slots after it move up by one.
  void removeSlot(int idx);
  /// The faint "thought for %ds" line of the open thinking block.
  std::string thoughtSummary() const;
  /// The markdown renderer for the current width, replaced when the width changed.
  mdRenderer& answerRenderer();
  /// Writes the rendered answer into its slot, appending the slot first when there is none.
  void putAnswer(std::string text);
  /// Shows the answer's raw prefix of rawEnd bytes: the blocks that can no longer change
  /// go into slots of their own, once; the rest is rendered into the tail slot. final
  /// renders the rest however long it is.
  void showAnswer(size_t rawEnd, bool final);
  /// Appends the rendered blocks of a finished part of the answer as a slot before the tail.
  void putAnswerFinal(std::string_view blocks);
  /// Replaces the tail slot with the rendered blocks of the open part (removed when blank).
  void putAnswerTail(std::string_view blocks);
  /// Removes every slot of the streamed answer and starts its rendering over.
  void dropAnswerSlots();

  // ---- running-tool line, tool output, shell folding ----
  void beginToolRunning(const std::string& id);
  void tickToolRunning();
  void streamToolOutput(const std::string& id, std::string_view chunk);
  void collapseToolOutput(const std::string& id, std::string_view finalOutput);
  void collapseShellSlot(const std::string& id, int slot, std::string_view finalOutput);
  void toggleShellOutput();
  /// Complete lines of the current stream, plus one for a pending partial line.
  int streamLineCount() const;
  /// Forgets the current stream (its block stays as last drawn).
  void endToolStream();
  /// Makes id the current stream with an empty tail, drawn into slot.
  void startToolStream(const std::string& id, int slot);
  /// Draws the tail and the partial line of the current stream into its slot.
  void drawToolTail();
  /// The block of a stored shell output: lines cut to cutAt, at most limit of them, then
  /// the fold line made from foldFmt (one %d, the lines left out).
  std::string shellBlock(const std::string& id, int cutAt, size_t limit, std::string_view foldFmt) const;

  // ---- theme command ----
  void runThemeSubcommand(std::string_view line);
  void refreshRuntimeTheme();
  void persistTheme(std::string_view choice);
  std::string describeCLIThemes() const;
  /// Completion items, the byte position where the completed argument starts, and whether
  /// line is a /theme line at all.
  std::tuple<std::vector<control::SlashItem>, int, bool> themeArgItems(std::string_view line) const;

  // ---- frame ----
  /// Rows of the bottom block: everything the frame draws below the transcript area.
  int bottomRows();
  /// True while a dialog replaces the composer (input box, queued feedback, cursor).
  bool hideComposer() const;
  /// The open full-width manager's panel (MCP manager, clear confirmation, skill manager).
  std::string renderMainManager();
  /// The open manager's key hints under a rule, or "".
  std::string renderMainManagerFooter() const;
  /// The transcript area with the manager panel at its bottom and the newest lines above.
  std::string renderTranscriptWithMainManager(std::string_view panel) const;
  /// Native scroll-back mode: the pending transcript lines printed above the program in
  /// chunks that fit above the bottom block, then a printedMsg back to the model. One
  /// print is in flight at a time (commands run concurrently, so two could land out of
  /// order); lines committed meanwhile wait for the next. In viewport mode pendingCommit
  /// is only cleared.
  tui::Cmd printPending();
  /// Tells the model its last print has been written.
  struct printedMsg {};
  bool printInFlight = false;

  // ---- status rows ----
  /// Rows the status block takes at width w after wrapping (at least 2).
  int computeStatusLineCount(int w);
  /// True when the input, trimmed of white space, begins with "!".
  bool shellMode() const;
  /// The mode pill: the bold label with one blank on each side on fixed colours, drawn
  /// through the styling layer whatever colorEnabled says; plain gives the same columns
  /// without escapes.
  std::string modePill(const controllerValues& cv, bool plain = false) const;
  /// Row 1 (pill, the hint of what keys do now, effort and git tags), row 2 (model,
  /// cache, context, jobs, balance; or the status-line output) and the live row shown
  /// while a turn runs ("" when idle); unwrapped. plain leaves out the pill's colours,
  /// the faint hint, balance and queue marks, as the row count builds them.
  std::string statusRow1(const controllerValues& cv, bool plain = false) const;
  std::string statusRow2(const controllerValues& cv, bool plain = false) const;
  std::string liveStatusRow(bool plain = false) const;
  /// Rows 1 and 2 wrapped at the frame's width (the terminal's, at least 10) and drawn
  /// in footerStyle; the live row likewise in liveStatusStyle ("" when idle).
  std::string renderStatusRows(const controllerValues& cv) const;
  std::string renderLiveStatusRow() const;
  std::string contextTag(const controllerValues& cv) const;
  std::string cacheTag(const controllerValues& cv) const;
  std::string jobsTag(const controllerValues& cv) const;
  std::string modelTag() const;
  std::string effortTag() const;
  std::string cycleHint() const;
  std::string gitTag(const controllerValues& cv) const;

  // ---- approval banner, to-do panel ----
  /// The banner asking whether the pending tool call (or the plan) may run; "" when no
  /// approval is pending. With maxRows above 0 it is fitted into that many rows: a long
  /// subject folds first, then the spacing and rules go; its heading, the first line of
  /// its subject and its choices always stay, even when they need more rows.
  std::string renderApprovalBanner(int maxRows = 0) const;
  /// When the banner cannot show the pending call's subject whole, the whole of it goes
  /// into the transcript, so that the user can scroll up and read what is approved.
  void recordApprovalSubject();
  /// The latest to-do list with the current step in view; "" when there is none or
  /// every step is done.
  std::string renderTodoPanel() const;

  /// The controller values of the frame being drawn; tests set them directly.
  std::optional<controllerValues> valuesOverride;
  controllerValues values() const;

  // ---- slash commands, banner and bubbles ----
  /// Set while a manual compaction runs, from /compact until its compactDoneMsg. Enter in
  /// the idle state submits nothing meanwhile, so no turn runs on the conversation while
  /// it is being folded.
  bool compactPending = false;

  /// Dispatches a trimmed line beginning with "/": MCP prompts, the built-in words
  /// (whole, with case), custom commands, skills, else the unknown-command notice.
  /// Returns the command to run, or none.
  tui::Cmd runSlashCommand(std::string_view line);
  /// Commits the trimmed line as a faint "  › line"; nothing for a blank line.
  void echoLocalCommand(std::string_view line);
  /// /goal: show, clear, or set the objective and start the first goal turn.
  tui::Cmd runGoalSubcommand(std::string_view line);
  /// /compact [focus]: the controller's compaction on a background command.
  tui::Cmd runCompactCommand(std::string_view line);
  /// /remember <text>: a project memory note.
  void runRememberCommand(std::string_view line);
  /// A compactDoneMsg: ends the pending compaction; reports a failure, else saves the
  /// conversation.
  void handleCompactDone(const compactDoneMsg& msg);
  /// A promptResolvedMsg: the error, the empty-prompt notice, or the turn it starts.
  tui::Cmd handlePromptResolved(const promptResolvedMsg& msg);

  /// The start banner: title with the model label, the tip, and the setup warning (only
  /// when there is one) wrapped to width; ends in a line break.
  static std::string renderTUIBanner(std::string_view label, std::string_view missing, int width);
  /// The user's message as drawn in the transcript ("› " or "› [plan] " before it).
  static std::string renderUserBubble(std::string_view text, int width, bool planMode);
  /// A stored conversation as transcript sections: user bubbles and rendered answers. A
  /// message longer than maxBytes (0: no limit) shows its first lines up to that size and
  /// a faint line counting the lines left out.
  static std::vector<std::string> replaySectionsFor(const std::vector<provider::Message>& messages,
                                                    int width, mdRenderer& renderer, size_t maxBytes = 0);
  /// The size up to which a replayed message is drawn: some dozens of screens, so that
  /// resuming a conversation with a huge message costs in proportion to the screen.
  size_t replayLimit() const;
  /// text in the palette colour, wrapped to width (80 when width is not positive).
  static std::string wrapForViewport(std::string_view text, int width, const cliColor& color);
  /// The text with each saved-attachment reference shown as " [imageN]", trimmed.
  static std::string displayLineForImageRefs(std::string_view text);
  // ---- keys of the main input, approval keys, turn start, input history, feedback queue ----
  // The last Esc and Ctrl+C on a blank idle input; absent when none (a clock may well
  // read zero).
  std::optional<tui::TimePoint> lastEsc;
  std::optional<tui::TimePoint> lastCtrlCAt;
  tui::TimePoint runStart{};     // when the current turn started
  std::vector<std::string> submittedInputs;  // distinct lines submitted while idle, oldest first
  int submittedInputCursor = -1;             // entry shown while recalling; -1 when not
  std::string submittedInputDraft;           // the input when recalling began
  int queueEditCursor = -1;                  // queued line being edited; -1 when none
  std::string queueEditDraft;                // the input when queue browsing began
  std::string pendingRestore;                // the line put back when the prompt is taken back
  std::vector<std::string> pendingPastes;    // paste labels in that line
  int bubbleStartIdx = 0;                    // transcript length before the prompt's bubble
  bool bubblePending = false;  // the prompt has no answer yet; Esc takes it back
  bool turnDiscarded = false;  // the prompt was taken back; its turn's events are ignored
  bool modelSwitchPending = false;  // a controller rebuild runs; Enter submits nothing
  /// Opens the rewind dialog (double Esc on a blank idle input, /rewind), or reports that
  /// there is nothing to rewind.
  void openRewind();


  /// One key press in the fixed order: screen-wide keys, dialogs, history and queue, the
  /// main keys. Empty when the key goes on to the text area.
  std::optional<tui::Cmd> handleKey(const tui::KeyMsg& k);
  /// Answers the pending approval from one key press; other keys leave the banner open.
  tui::Cmd handleApprovalKey(const tui::KeyMsg& k);
  /// Enter while idle: quit words, notes, shell lines, slash lines, prompts.
  std::optional<tui::Cmd> submitInput();
  /// Enter while a turn runs: appends the line to the feedback queue or replaces the
  /// entry being edited.
  void queueInput();
  /// A command resolving the @-references of prompt, answered by a refsResolvedMsg.
  tui::Cmd resolveRefs(std::string prompt, std::string line) const;
  /// Hands a prompt to the controller, draws its bubble and enters the running state.
  tui::Cmd startTurnWithRaw(std::string_view prompt, std::string_view display,
                            std::string_view restore, std::string_view raw);
  /// Takes the prompt with no answer yet back into the input; its turn is discarded.
  void unsendPending();
  void rememberSubmittedInput(std::string_view line);
  /// Up (-1) and down (+1) through the history while idle, or through the queue while a
  /// turn runs; false when the key was not used.
  bool recallSubmittedInput(int dir);
  bool navigateQueue(int dir);
  void resetSubmittedInputRecall();
  void resetQueueNavigation();
  /// The queued lines drawn above the input while a turn runs; "" otherwise.
  std::string renderQueueIndicator() const;
  /// The spinner's tick and the one-second timer of a running turn.
  tui::Cmd runningTimers() const;
  /// Clears the input (and whatever belongs to what it held).
  void clearInput();
  /// Sets the input's text with the cursor at its end.
  void setInput(std::string_view text);
  // ---- screen state, the update loop and its background commands ----
  // The fields below complete the screen's record; the dialogs are reached through
  // `dialogs` until each has a record of its own.
  std::string missing;  // why the chosen model cannot be used yet; "" when it can
  /// A folded paste or pasted image whose placeholder stands in the input.
  struct pastedBlock {
    std::string label;
    std::string text;
    bool image = false;
  };
  std::vector<pastedBlock> pastedBlocks;
  int nextPasteID = 1;
  std::string yoloRestoreToolApprovalMode;  // the mode to return to when YOLO ends
  std::vector<provider::Message> history;   // replayed once at the first window size
  std::shared_ptr<config::Config> cfg;      // absent when it could not be loaded
  std::optional<base::Channel<event::Event>> eventCh;  // absent: no agent events
  bool started = false;  // the first window size was handled and the banner drawn
  int autoScroll = 0;    // -1 up, 0 none, +1 down while a drag rests on an edge row
  int dragX = 0;         // last mouse column of the drag
  std::map<std::string, bool> mcpDisabled;  // MCP servers off for this session
  std::shared_ptr<plugin::Host> host;       // the current controller's MCP host
  std::vector<command::Command> commands;   // the current controller's custom commands
  std::vector<skill::Skill> skills;         // the current controller's skills
  /// Builds a replacement controller from a model reference, the conversation, the
  /// session path and the approval mode to keep (the current controller's
  /// ToolApprovalMode, read when the rebuild is scheduled); absent: model switching is
  /// unavailable.
  std::function<std::expected<std::shared_ptr<control::Controller>, base::Error>(
      const std::string& ref, const std::vector<provider::Message>& conversation,
      const std::string& sessionPath, const std::string& approvalMode)>
      buildController;
  std::string modelRef;     // provider name, "/" and model id
  std::string outputStyle;  // the configured output style
  tui::Cmd pendingModelSwitch;      // the rebuild's command
  std::vector<std::shared_ptr<control::Controller>> oldControllers;  // closed at exit
  std::map<std::string, std::vector<std::string>> fileSearchCache;   // @-completion results

  /// The dispatch of one message, without the layout step of Update.
  tui::Cmd update(const tui::Msg& msg);
  /// The window-size branch: sizes, renderer, and on the first one the start banner with
  /// the replayed conversation as one transcript element.
  void handleWindowSize(const tui::WindowSizeMsg& ws);
  /// The agent-event branch: the event, then up to kEventDrain more taken without
  /// waiting, the next wait, and the work after a finished turn or a changed file.
  tui::Cmd handleAgentEvent(const event::Event& first);
  /// A finished controller rebuild swapped in, or its error as a notice.
  tui::Cmd handleModelSwitch(const modelSwitchMsg& m);
  /// A key press: the command of handleKey, or, when it does not take the key, the text
  /// area's.
  tui::Cmd handleKeyPress(const tui::KeyMsg& k, const tui::Msg& msg);
  /// Resolved @-references: each failure as a notice, then the turn, its prompt led by
  /// the referenced context when there is any.
  tui::Cmd handleRefsResolved(const refsResolvedMsg& m);
  /// The joined commands, followed by the prints of pendingCommit in native scroll-back mode.
  tui::Cmd finalize(std::vector<tui::Cmd> cmds);
  /// Lines one print above the program may hold: the room above the bottom block.
  int scrollChunkHeight();
  /// The command waiting for the next agent event; none without a queue.
  tui::Cmd waitForEvent() const;
  /// The balance fetch bound to the current controller; none without one.
  tui::Cmd fetchBalance() const;
  /// The status-line command with its input made now; none when none is configured.
  tui::Cmd runStatusline() const;
  /// Clears what let the prompt just sent be taken back.
  void confirmBubble();
  /// The end of a turn: blocks closed, idle again, used pastes dropped, the error shown
  /// unless the turn was cancelled.
  void endTurn(const base::Error& err);
  /// The JSON the status-line command reads: keys in a fixed order, then a line feed.
  std::string statuslineInput() const;


  // ---- pastes, mouse and clipboard, mode switches, ask chooser, clear dialog, views ----
  /// The open ask: its questions on tabs Q1..Qn plus a Submit tab.
  struct askChooser {
    std::string id;
    std::vector<event::AskQuestion> questions;
    int tab = 0;     // 0..n-1 a question, n the Submit tab
    int cursor = 0;  // 0..m-1 an option, m the own-answer row, m+1 the decline row
    std::vector<std::set<int>> sel;   // chosen options per question
    std::vector<std::string> custom;  // typed answer per question; "" for none
    bool typing = false;              // the input takes the current question's answer
    // The first list row shown when the rows do not all fit; kept between frames so that
    // the list scrolls only when the cursor would leave it.
    mutable int listTop = 0;
    bool onSubmitTab() const { return tab == static_cast<int>(questions.size()); }
    int rowCount() const;
    bool answered(size_t i) const;
    bool allAnswered() const;
    event::AskAnswer chooserAnswer(size_t i) const;
    std::vector<event::AskAnswer> answers() const;
    std::string headerOr(size_t i) const;
  };
  std::optional<askChooser> chooser;
  /// The /clear confirmation: 0 with Clear chosen, 1 with Cancel; absent when closed.
  struct clearConfirmDialog {
    int confirm = 1;
  };
  std::optional<clearConfirmDialog> clearConfirm;

  // The model's own chooser and clear dialog; a dialogs object may still stand in for
  // them (the frame's tests draw fixed panels through it).
  bool chooserOpen() const { return chooser.has_value() || dialogs->chooserOpen(); }
  bool chooserTyping() const { return chooser ? chooser->typing : dialogs->chooserTyping(); }
  bool clearConfirmOpen() const { return clearConfirm.has_value() || dialogs->clearConfirmOpen(); }
  /// Opens the chooser for an ask event.
  void openChooser(const event::Ask& ask);
  tui::Cmd handleChooserKey(const tui::KeyMsg& k);
  /// The typing keys while the input takes an own answer; empty when the key goes on to
  /// the text area.
  std::optional<tui::Cmd> handleChooserTypingKey(const tui::KeyMsg& k);
  void chooserActivate(int row);
  void chooserAdvance();
  /// Answers the ask (an empty list: no answer) and closes the chooser.
  void answerChooser(std::vector<event::AskAnswer> answers);
  /// The model's chooser, else the stand-in's. With maxRows above 0 the rows of the
  /// current question scroll so that it fits, the cursor row always among them.
  std::string renderChooser(int maxRows = 0) const;
  std::string chooserTabs() const;
  std::string chooserOptionRow(int i, std::string_view label, std::string_view description, bool multi) const;

  tui::Cmd handleClearConfirmKey(const tui::KeyMsg& k);
  tui::Cmd confirmClearContext();
  /// Resets the turn state and commits the start banner; clear empties the transcript,
  /// otherwise an empty line keeps it above the new banner.
  void resetFreshContextView(bool clear);
  std::string renderClearConfirm() const;  // the model's dialog, else the stand-in's
  /// /new: a new session; the transcript stays above a fresh banner.
  void runNewCommand();

  void cycleMode();
  /// Switches the approval mode to "yolo" (announced) or back to the mode it came from.
  void toggleYoloMode();
  /// Flips verbose reasoning, saves it, and reports when report is set.
  void toggleVerboseReasoning(bool report);
  /// The mode pill's label, never empty.
  std::string modeTagText() const;
  void runAutoPlanCommand(std::string_view line);

  /// A terminal paste and a clipboard read: the command when the paste was taken, empty
  /// when it goes on to the tail of update (the text area inserts a terminal paste as it is).
  std::optional<tui::Cmd> handlePaste(const tui::PasteMsg& p);
  std::optional<tui::Cmd> handleClipboardPaste(const clipboardPasteMsg& m);
  void handleClipboardImage(const clipboardImageMsg& m);
  /// Ctrl+V: the clipboard's image saved, else its text, as a clipboardPasteMsg.
  tui::Cmd pasteClipboard() const;
  /// /paste-image: the clipboard's image saved, as a clipboardImageMsg.
  tui::Cmd pasteImageCommand() const;
  /// Writes text to the system clipboard, else through the terminal (OSC 52).
  static tui::Cmd copyToClipboard(std::string text);
  /// Image parts of the resolved references, sent with the next turn's prompt.
  std::vector<provider::ContentPart> turnImages;
  void insertFoldedPaste(std::string_view text);
  void insertImageRef(std::string_view path);
  bool attachPastedImages(std::string_view text);
  /// "@" and the path when text names an existing file (not a folder) with a slash in it.
  std::pair<std::string, bool> pastedFileRef(std::string_view text) const;
  std::string expandPastedBlocks(std::string_view line) const;
  std::vector<std::string> pasteLabelsIn(std::string_view line) const;
  /// The input's height follows its line count (1 to 5 rows).
  void growInputToFit();
  /// True while a dialog other than a typing chooser holds the keys, so a terminal paste
  /// goes into the input unchanged.
  bool pasteGoesUnfolded() const;

  /// Mouse messages and the drag-scroll timer.
  tui::Cmd handleMouse(const tui::MouseMsg& m);
  tui::Cmd handleAutoScroll();
  selPos transcriptCaret(int x, int y) const;
  int edgeScrollDir(int y) const;
  /// Copies the selection that a key press ended; none when it was empty.
  tui::Cmd copySelection(const selection& s);

  void showMemory();
  void forgetMemory(std::string_view name);
  static std::string renderMemory(int width, const instruction::Set& set);
  static std::string renderOutputStyles(int width, const std::vector<outputstyle::OutputStyle>& styles,
                                        std::string_view active);
  void showOutputStyles();
  void showHelp();
  static std::string renderHelp(int width, const std::vector<command::Command>& commands,
                                const std::vector<skill::Skill>& skills, const std::vector<plugin::Prompt>& prompts);
  // ---- completion popup, rewind and resume dialogs, branch commands ----
  /// Which list the completion popup shows.
  enum class compKind { compSlash = 0, compArg = 1, compAt = 2 };
  /// One row of the completion popup: insert replaces the input from replaceFrom on.
  struct compItem {
    std::string label;
    std::string insert;
    std::string hint;
    bool descend = false;  // accepting goes straight on to the next level
    bool operator==(const compItem&) const = default;
  };
  /// The completion popup; a closed popup has every field zero.
  struct completionState {
    bool active = false;
    compKind kind = compKind::compSlash;
    std::vector<compItem> items;  // never empty while open
    int sel = 0;
    int replaceFrom = 0;  // byte offset in the input text
  };
  completionState completion;
  /// Recomputes the popup from the input's whole text (only its last token completes).
  void updateCompletion();
  void acceptCompletion();
  void moveCompletion(int step);
  bool completionExactLabel() const;
  bool completionBareOverlayCommand() const;
  bool completionSelectedInsertPresent() const;
  std::string renderCompletion() const;
  /// The popup's keys while it is open; empty when the key goes on to the main input.
  std::optional<tui::Cmd> handleCompletionKey(const std::string& key);
  /// Every command item before filtering: the built-ins, custom commands, skills, prompts.
  std::vector<compItem> slashItems() const;
  /// The lists the controller's argument completion reads.
  control::SlashArgData slashArgData() const;
  std::tuple<std::vector<compItem>, int, bool> slashArgItems(std::string_view line) const;
  std::tuple<std::vector<compItem>, int, bool> explicitSubcommandItems(std::string_view line) const;
  static bool bareSubcommandSpace(std::string_view line);
  std::tuple<std::vector<compItem>, int, bool> branchArgItems(std::string_view line) const;
  std::vector<compItem> atItems(std::string_view query);
  std::vector<compItem> fileItems(std::string_view query);
  /// Paths the file search found for query; each query is searched once per screen.
  std::vector<std::string> searchFileRefs(std::string_view query);
  std::vector<compItem> resourceItems(std::string_view server, std::string_view query) const;
  static std::vector<compItem> fuzzyFilterSlash(const std::vector<compItem>& items, std::string_view query);
  /// query cut after its last "/": the folder part (with the "/") and the base.
  static std::pair<std::string, std::string> splitPathToken(std::string_view token);

  /// The rewind dialog: a turn is picked in stage 0, an action in stage 1.
  struct rewindPicker {
    std::vector<checkpoint::Meta> metas;
    int sel = 0;
    int stage = 0;
    int scope = 0;  // highlighted action row, 0 to 5
    // The first turn and action row shown when the rows do not all fit; kept between
    // frames so that each list scrolls only when its cursor would leave it.
    mutable int listTop = 0;
    mutable int actionTop = 0;
  };
  std::optional<rewindPicker> rewind;
  /// Set while a summary made from the rewind dialog runs; Enter submits nothing meanwhile.
  bool summaryPending = false;
  /// The dialog's keys; a summary comes back as the command that runs it.
  tui::Cmd handleRewindKey(const std::string& key);
  tui::Cmd applyRewind();
  /// The dialog; with maxRows > 0 in at most that many rows, its list scrolled to keep
  /// the highlighted row in view (the same for the resume and import pickers).
  std::string renderRewind(int maxRows = 0) const;
  /// The answer of a summary run in the background: the controller reports its outcome.
  void handleSummaryDone();
  static std::string turnLabel(const checkpoint::Meta& meta, int w);
  static std::string oneLine(std::string_view text, int limit);

  /// The resume picker over the recent sessions; active is the current one's row or -1.
  struct resumePicker {
    std::vector<agent::SessionInfo> sessions;
    int sel = 0;
    int active = -1;
    mutable int listTop = 0;  // the first row shown when not all fit
  };
  std::optional<resumePicker> resumePick;
  static std::vector<agent::SessionInfo> recentSessions(const std::string& dir);
  void runResumeCommand(std::string_view line);
  void showSessions(const std::vector<agent::SessionInfo>& sessions);
  std::tuple<std::vector<compItem>, int, bool> resumeArgItems(std::string_view line) const;
  void openResumePicker();
  void handleResumePickerKey(const std::string& key);
  void applyResumePick();
  std::string renderResumePicker(int maxRows = 0) const;
  /// Saves the current conversation, binds the one at info's path and replays it.
  void resumeSession(const agent::SessionInfo& info);

  void showBranchTree();
  void runBranchCommand(std::string_view line);
  void runSwitchCommand(std::string_view line);
  /// Redraws the active conversation under title, below what the transcript holds.
  void replayActiveBranch(std::string_view title);
  static std::string renderBranchTree(std::string_view tree);
  static std::string renderBranchTreeLine(std::string_view line);

  /// Whether the model's own dialog, or one the dialogs interface supplies, is open.
  bool rewindOpen() const;
  bool resumePickOpen() const;

  // ---- model, provider, effort and language commands; the controller rebuild ----
  void runModelSubcommand(std::string_view line);
  void showModels();
  void persistModel(const std::string& ref);
  static std::string renderModels(int w, const std::vector<std::string>& refs, std::string_view current);
  static std::vector<std::string> modelRefs();
  static std::vector<std::string> providerNames();
  void runProviderCommand(std::string_view line);
  void showProviders();
  void switchToProvider(const std::string& name);
  /// Sets modelSwitchPending and stores the background rebuild for ref in
  /// pendingModelSwitch; the approval mode in use now goes with it.
  void scheduleModelSwitch(const std::string& ref, std::vector<provider::Message> conversation,
                           std::string sessionPath);
  /// The provider entry of the model in use and the reference to rebuild with.
  std::expected<std::pair<config::ProviderEntry, std::string>, base::Error> currentConfigProvider() const;
  tui::Cmd runEffortCommand(std::string_view line);
  void refreshEffortStatus();
  void runLanguageSubcommand(std::string_view line);
  static std::expected<std::string, base::Error> normalizeLanguageArg(std::string_view arg);
  static std::string describeLanguages(std::string_view configured, std::string_view detected);
  static base::Status clearUserLanguageOverride(const std::string& savedPath);
  static bool sameConfigPath(const std::string& a, const std::string& b);

  // ---- MCP in the chat: /sandbox, /mcp, the import picker and the MCP manager ----
  // The model owns both MCP dialogs (moved off the chatDialogs interface, whose stand-ins
  // still answer while the model's are closed). Connections start on the runtime's
  // threads and come back as an mcpConnectDoneMsg, so a slow server never holds the screen.
  std::optional<mcpManager> mcp;            // the open MCP manager; empty when closed
  std::optional<mcpImportPicker> mcpImport;  // the open import picker; empty when closed
  std::vector<std::string> mcpConnecting;   // servers whose connect runs now, in start order
  bool mcpOpen() const { return mcp.has_value() || dialogs->mcpOpen(); }
  bool mcpImportOpen() const { return mcpImport.has_value() || dialogs->mcpImportOpen(); }
  /// The manager's panel at width, or the stand-in's; "" when closed.
  std::string renderMCPManager(int width);
  /// The picker's panel, or the stand-in's; "" when closed.
  std::string renderMCPImport(int maxRows = 0) const;
  /// /sandbox: how file writes and bash are confined, as one notice.
  void showSandboxStatus();
  /// /mcp with its subcommands; the command of a connect started in the background.
  tui::Cmd runMCPSubcommand(std::string_view line);
  /// /mcp list: the listing of the host's servers, or the no-servers notice.
  void showMCPStatus();
  void openMCPImportPicker();
  tui::Cmd handleMCPImportKey(const tui::KeyMsg& k);
  /// Enter in the picker: the import of the ticked entries, in the background.
  tui::Cmd importMCPSelection();
  mcpSnapshot buildMCPSnapshot() const;
  /// Opens the manager on its list, or on the detail of name when one is given.
  void openMCPManager(std::string_view name);
  void refreshMCPManager();
  tui::Cmd handleMCPManagerKey(const tui::KeyMsg& k);
  tui::Cmd applyMCPAction(std::string_view kind, const mcpServerView& view);
  tui::Cmd connectSelectedMCP(const mcpServerView& view);
  void disableSelectedMCP(const mcpServerView& view);
  tui::Cmd authenticateMCP(const mcpServerView& view);
  tui::Cmd openMCPConfig();
  void removeSelectedMCP();
  void clearSelectedMCPAuthentication();
  void clearMCPAuthentication(const mcpServerView& view);
  /// Stores [codegraph] enabled in the one file a save targets, loaded alone for editing.
  base::Status saveCodegraphEnabled(bool enabled);
  /// Starts connecting name on the runtime's threads (refused while it connects already);
  /// connect runs there with the controller.
  tui::Cmd startMCPConnect(mcpConnectDoneMsg::origin from, std::string name,
                           std::function<mcpConnectDoneMsg(control::Controller&)> connect);
  /// A background connect's end: its notice, the host taken again, the manager refreshed.
  void handleMCPConnectDone(const mcpConnectDoneMsg& m);

  // ---- skills and hooks: /skills, /hooks and the skill manager ----
  /// The open skill manager; absent when closed.
  std::optional<skillPicker> skillPick;
  /// /skills and /skill: list, show, new, paths, enable, disable, or the manager.
  void runSkillSubcommand(std::string_view line);
  void skillList();
  void skillShow(const std::string& name);
  void skillNew(const std::string& name, bool global);
  void skillPaths();
  /// The skill store of the working directory: built-ins included, nothing disabled, no
  /// warnings written.
  static std::shared_ptr<skill::Store> skillStore();
  /// Every skill of the session, disabled ones included: the controller's, else the screen's.
  std::vector<skill::Skill> fullSkillList() const;
  /// The names the configuration disables; empty without a controller.
  std::set<std::string> disabledSkillNames() const;
  /// Applies every change (name as typed → enable) to one loaded copy of the user's
  /// config.toml, saves it once and schedules the session refresh.
  void skillSaveEnabledChanges(const std::map<std::string, bool>& changes);
  /// The background rebuild on the current model with the current approval mode; reason
  /// names it in log records, noticeText (may be empty) is shown. True when scheduled.
  bool scheduleSkillSessionRefresh(std::string_view reason, std::string_view noticeText);
  /// /hooks: the listing, or trust for the project.
  void runHooksSubcommand(std::string_view line);
  void hooksList(const std::string& projectDir);
  static std::string renderSkillList(int w, const std::vector<skill::Skill>& skills,
                                     const std::set<std::string>& disabled);
  static std::string renderSkillShow(int w, bool disabled, const skill::Skill& s);
  static std::string renderSkillPaths(int w, const std::vector<skill::Root>& roots);
  static std::string renderHooks(int w, const std::vector<hook::ResolvedHook>& hooks, bool trusted,
                                 bool projectDefinesHooks);

  bool skillPickOpen() const { return skillPick.has_value() || dialogs->skillPickOpen(); }
  /// Opens the manager over every skill, or reports that there are none.
  void openSkillPicker();
  /// The manager's keys; the command is the session refresh after a save or a delete.
  tui::Cmd handleSkillPickerKey(const tui::KeyMsg& k);
  tui::Cmd handleSkillPickerSearchKey(const tui::KeyMsg& k);
  tui::Cmd handleSkillPickerSkillsKey(const std::string& key);
  tui::Cmd handleSkillPickerSourcesKey(const std::string& key);
  tui::Cmd handleSkillPickerSourceSkillsKey(const std::string& key);
  tui::Cmd handleSkillPickerDetailKey(const std::string& key);
  tui::Cmd handleSkillPickerConfirmDeleteKey(const std::string& key);
  /// Closes the manager and saves its pending toggles.
  tui::Cmd saveSkillPick();
  /// Removes the skill's folder or file; the manager stays open.
  tui::Cmd deleteSkillPick(const skill::Skill& s);
  void applySkillAction(const std::string& kind);
  void rescanSkills();
  /// Re-reads the skills into the screen's list and the open manager.
  void refreshSkillPickerData();
  /// The manager's panel ("" when closed) and its footer hint.
  std::string renderSkillPicker();
  std::string skillPickerFooterHint() const;
  std::string renderSkillPickerSkills() const;
  std::string renderSkillPickerSources() const;
  std::string renderSkillPickerSourceSkills();
  std::string renderSkillPickerDetail() const;
  std::string renderSkillPickerConfirmDelete() const;

 private:
  // The wrap cache is wrappedLines itself: slot i owns slotLineCount_[i] lines starting at
  // slotStart_[i], all wrapped at wrapWidth_ for the first wrappedSlots_ slots. Slots
  // replaced since the last layout step are listed in changedSlots_.
  void rewrapAll(int w);
  void rewrapSlot(size_t i, int w);
  void appendSlots(int w);
  /// Whether wrappedLines are this layout step's, wrapped at the viewport's width of 2 or
  /// more, so every line is exactly that wide (no cluster is wider than 2 columns).
  bool linesFillViewport() const;
  std::vector<size_t> slotLineCount_;
  std::vector<size_t> slotStart_;
  std::vector<size_t> changedSlots_;
  int wrapWidth_ = -1;
  size_t wrappedSlots_ = 0;
};

}  // namespace tarnwick::cli
