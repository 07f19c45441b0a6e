// The English edition of the catalogue.
#include "i18n/messages.h"

namespace tarnwick::i18n {
namespace {

// The command-line help: 26 lines, the option column aligned.
constexpr std::string_view kEnglishUsageBody = R"(tarnwick — a config- and plugin-driven coding agent (multi-model)

Usage:
  tarnwick chat [--model NAME] [-c|--continue] [--resume]   interactive session (multi-turn; -c resumes the latest, --resume picks one)
  tarnwick run  [--model NAME] [--max-steps N] [-c|--continue] [--resume PATH] <task>   run one task and exit
  tarnwick serve [--model NAME] [--addr HOST:PORT]      serve the session over HTTP+SSE (browser client at /)
  tarnwick acp [--model NAME]                           serve Agent Client Protocol over stdio (also: tarnwick --acp)
  tarnwick setup [path]                                 interactive config wizard; writes tarnwick.toml (+ .env)
  tarnwick config auto-plan [off|on]                    configure automatic plan mode
  tarnwick mcp <add|remove|list>                        manage MCP servers in tarnwick.toml
  tarnwick doctor [--json]                              print redacted local diagnostics
  tarnwick bot start|doctor|weixin-login                multi-channel IM bot gateway
  tarnwick version
  tarnwick help

Examples:
  tarnwick chat
  tarnwick chat --continue
  tarnwick run "implement the TODO comments in main.cpp"
  tarnwick run --model zelk "add unit tests for this function"
  echo "explain this code" | tarnwick run

Configuration:
  Resolution: flag > ./tarnwick.toml > ~/.config/tarnwick/config.toml > built-in defaults
  Secrets come from the environment via api_key_env (e.g. KORVATH_API_KEY).
  Run 'tarnwick setup' to scaffold a config; see README.md.
)";

// The English table of all catalogue strings, built at compile time with designated initializers.
// C++20 requires these designators to follow the declaration order of the members in Messages, so
// a new entry must go in that same relative position; any member left unnamed takes its default
// value instead of failing to compile. Every value is a string literal or the namespace-scope
// kEnglishUsageBody, so each refers to storage that lasts the whole program. Texts that match word
// for word, such as ToolApprovalChoices and BashPrefixChoices, are still separate members and can
// change independently. Because this sits in an anonymous namespace, English() is the only way
// other files can reach it.
constexpr Messages kEnglish{
    // Welcome screen and getting started
    .Subtitle = "config + plugin driven coding agent",
    .WelcomeTitleFmt = "Welcome to %s",
    .NoConfigYet = "No configuration found yet — let's set it up.",
    .StartingChatFmt = "Starting %s…",
    .SetKeyHint = "Set your API key, then run `tarnwick chat`.",
    .ConfigLabel = "config",
    .ModelsLabel = "models",
    .ConfigNotFound = "not found — using built-in defaults",
    .ConfigErrorFmt = "%s — error: %v",
    .NoKey = "no key",
    .Ready = "ready",
    .GetStarted = "Get started",
    .StepScaffold = "scaffold tarnwick.toml",
    .StepSetKey = "set API key",
    .InitHint =
        "Project memory (AGENTS.md) is generated in-session: run `tarnwick chat`, then `/init` — "
        "the model analyzes the codebase and writes it. For configuration, use `tarnwick setup`.",
    .StepSetKeyHint = "run `tarnwick setup`, or export KORVATH_API_KEY=…",
    .StepChatDesc = "interactive session",
    .StepRunDesc = "one-shot task",
    .HelpFooter = "tarnwick help · all commands",
    // Chat basics and resuming a session
    .ChatTip = "Context is kept across turns. Type 'exit' or Ctrl-D to quit.",
    .TurnCancelled = "cancelled — back to prompt",
    .NoSessionToResume = "no saved session to resume — start a new one with `tarnwick chat`",
    .ResumeRequiresTTY =
        "--resume needs an interactive terminal; pass --continue for the most recent session",
    .PickSessionLabel = "Resume which session?",
    .ResumeListHeader = "sessions (/resume <n> to switch)",
    .ResumeBusy = "finish or cancel the current turn before resuming",
    .ResumeBadIndexFmt = "pick a session 1–%d (run /resume to list)",
    .ResumeAlreadyActive = "already in that session",
    .ResumedTitle = "resumed session",
    .ResumePickTitle = "Resume a saved session",
    .ResumePickHint = "↑/↓ move · Enter resume · Esc cancel",
    // Status row and thinking
    .ChatThinking = "thinking…",
    .ChatThoughtForFmt = "thought for %ds",
    .ChatStatusThinkingFmt = "%s thinking… (%ds · Esc cancels)",
    .ChatToolWorkingFmt = "%s working · %ds",
    .ChatStatusRetryingFmt = "%s retrying (%d/%d)… (Esc cancels)",
    .ChatStatusIdle = "ready",
    .ChatStatusYoloIdle = "tool approvals skipped",
    .YoloOnNotice = "YOLO on — approval-gated tool calls run without asking (Ctrl+Y switches back)",
    .ChatStatusCycleHint = "shift+tab toggles plan · ctrl+y yolo",
    .ChatStatusCacheNowFmt = "turn hit %s",
    .ChatStatusCacheAvgFmt = "avg %s",
    .ChatStatusPlanApproval =
        "Enter/y approves & executes · n/Esc keeps planning · PgUp/PgDn/Ctrl+Home/End scrolls",
    .PlanApprovalPrompt = "Plan ready above — Enter/y to approve & execute, n/Esc to keep planning",
    .ChatStatusToolApproval =
        "1 approve once · 2 allow scope this session · 3/4 prefix or save when offered · n/Esc "
        "deny · Ctrl-C cancels turn",
    // Tool approval
    .ToolApprovalPromptFmt = "Permission required\n\nWill call tool %s%s.\n%s\n%s",
    .ToolApprovalChoices =
        "1. Allow once\n2. Allow %s for this session\n3. Always allow %s (save to config)\n4. "
        "Deny\nChoose [1/2/3/4] (y/a/p/n also work)",
    .BashPrefixChoices =
        "1. Allow once\n2. Allow %s for this session\n3. Always allow %s (save to config)\n4. "
        "Deny\nChoose [1/2/3/4] (y/a/p/n also work)",
    .ToolApprovalSourceFmt = "Source: %s",
    .ToolApprovalBuiltIn = "built-in tool",
    .ToolApprovalImageUse = "It will read provided image input for image understanding.",
    .PermissionSavedFmt = "permission saved to %s: %s",
    .PermissionAlreadyAllowedFmt = "permission already covered in %s: %s",
    .PermissionSaveFailedFmt = "permission save failed for %s: %v",
    .PermissionSavedUntrustedFmt =
        "permission saved to %s: %s — it takes effect once this project is trusted (/hooks trust)",
    .DiffFoldedFmt = "… +%d more lines",
    .ApprovalBlankLinesFmt = "… %d blank lines",
    .ApprovalFoldOneLineFmt = "… %d more line — scroll up to read the whole call",
    .ApprovalFoldLinesFmt = "… %d more lines — scroll up to read the whole call",
    .ApprovalWholeCallHeadingFmt = "  ⏸ %s call awaiting approval, in full:",
    .ApprovalWholeCallCutFmt = "… %d more lines not shown",
    .ChooserMoreAboveFmt = "  ↑ %d more",
    .ChooserMoreBelowFmt = "  ↓ %d more",
    .ReplayCutFmt = "  … %d more lines of this message not shown",
    // Questions to the user
    .AskTypeSomething = "Type something else",
    .AskTypingHint = "type below, Enter to confirm",
    .AskChatInstead = "None — just chat",
    .ChatStatusQuestion =
        "↑/↓ move · number to pick · space multi · Enter confirm · ←/→ switch · Esc cancel",
    .StatusResumePicker = "↑/↓ move · Enter resume · Esc cancel",
    .AskSubmitTitle = "Submit answers",
    .AskUnanswered = "(unanswered)",
    .AskSubmitHint = "Enter submits · ← returns to edit",
    // Output styles, themes and languages
    .OutputStyleNone = "no output styles available",
    .OutputStyleHeader = "output styles:",
    .OutputStyleHint =
        "set agent.output_style in tarnwick.toml to apply one (takes effect next session)",
    .ThemeHeader = "themes:",
    .ThemeHint = "switch with /theme <auto|light|dark|style>",
    .ThemeChangedFmt = "theme switched to %s / %s",
    .ThemeUnknownFmt = "unknown theme %q",
    .LanguageHeader = "languages:",
    .LanguageHint = "switch with /language <auto|en|zh>",
    .LanguageChangedFmt = "language set to %s (resolved: %s)",
    // Compaction and slash-command results
    .CompactionWorking = "compacting conversation…",
    .CompactionTitle = "Context compacted",
    .CompactionUnit = "messages",
    .CompactionAuto = "auto",
    .CompactionManual = "manual",
    .SlashCompactDone = "session compacted — older middle replaced by a summary, recent turns kept",
    .SlashCompactFailed = "compaction failed",
    .SlashNewDone = "new session started — previous transcript saved",
    .SlashNewFailed = "could not start a new session",
    .SlashClearPrompt = "Clear current context without saving?",
    .SlashClearDone = "current context cleared",
    .SlashClearFailed = "could not clear current context",
    .SlashTodoCleared = "task list dismissed",
    .SlashUnavailable = "command unavailable in this build",
    .SlashUnknown = "unknown command",
    .SlashHelp =
        "commands: /compact · /new · /clear · /resume · /rewind · /tree · /branch · /switch · "
        "/todo · /verbose · /model (switch model) · /effort · /theme · /language · /mcp · /skills "
        "· /hooks · /paste-image · /memory · /goal · /remember · /quit · /help · plus skills "
        "(/init, /explore, …)",
    .SlashPromptEmpty = "the MCP prompt returned no content to send",
    .SlashMCPNone = "no MCP servers configured — add a [[plugins]] entry in tarnwick.toml",
    .CtrlCQuitHint = "press Ctrl+C again to quit",
    // Completion popup and shell lines
    .CompHintSlash = "↑/↓ move · Tab/Enter select · Esc close",
    .CompHintFile = "↑/↓ move · Tab/Enter open folder or pick file · Esc close",
    .ShellExecEmpty = "usage: !<command>  (e.g. !ls -la)",
    .ShellExecFailedFmt = "shell command failed: %v",
    .ShellExecTimeoutFmt = "shell command timed out (> %s)",
    .ShellModeHint = "Enter runs shell · Esc cancels · click output to expand",
    // Slash-command descriptions
    .CmdNew = "start new session; save transcript",
    .CmdClear = "discard current context",
    .CmdCompact = "compact context",
    .CmdRewind = "rewind to an earlier turn",
    .CmdTree = "show conversation branches",
    .CmdBranch = "create a conversation branch",
    .CmdSwitchBranch = "switch conversation branch",
    .CmdResume = "resume a saved session",
    .CmdModel = "switch model",
    .CmdMemory = "show memory files",
    .CmdGoal = "set or clear the active goal",
    .CmdRemember = "save a memory note",
    .CmdForget = "delete a saved memory",
    .CmdMcp = "MCP servers",
    .CmdHooks = "manage hooks",
    .CmdPasteImage = "paste clipboard image",
    .CmdOutputStyle = "list output styles",
    .CmdTheme = "switch CLI theme",
    .CmdLanguage = "switch CLI language",
    .CmdSkill = "manage skills",
    .CmdVerbose = "toggle thinking text",
    .CmdSandbox = "show sandbox status",
    .CmdEffort = "set reasoning effort",
    .CmdAutoPlan = "configure automatic plan mode",
    .CmdHelp = "list commands",
    .CmdTodo = "dismiss the task list",
    .CmdQuit = "exit the session",
    // Slash-command argument descriptions
    .ArgSkillList = "list skills",
    .ArgSkillShow = "show a skill's body",
    .ArgSkillNew = "scaffold a new skill",
    .ArgSkillPaths = "show discovery paths",
    .ArgMcpAdd = "connect a server",
    .ArgMcpRemove = "disconnect a server",
    .ArgMcpList = "show configured servers",
    .ArgMcpConnected = "connected",
    .ArgHooksList = "list active hooks",
    .ArgHooksTrust = "trust this project's hooks",
    .ArgModelCurrent = "current",
    .ArgEffortAuto = "use the model default",
    .ArgEffortLow = "lighter reasoning",
    .ArgEffortMedium = "balanced reasoning",
    .ArgEffortHigh = "deeper reasoning",
    .ArgEffortXHigh = "extra deep reasoning",
    .ArgEffortMax = "maximum reasoning",
    .ArgThemeCurrent = "current",
    .ArgLanguageAuto = "auto-detect from TARNWICK_LANG / locale",
    .ArgLanguageEn = "English",
    .ArgLanguageZh = "中文",
    // List headers and empty lists
    .ListModelsHeaderFmt = "models (active: %s)",
    .ListModelsHint = "switch with the model switcher, or type /model <provider/model>",
    .ListMemoryHeader = "memory files",
    .ListMemoryNone =
        "memory: none — add with “/remember <note>” or run /init to generate AGENTS.md",
    .ListSkillsHeaderFmt = "skills (%d)",
    .ListSkillsNone =
        "skills: none defined — invoke a built-in like /init, or author one with install_skill",
    .ListHooksHeaderFmt = "hooks (%d active)",
    .ListHooksNone =
        "hooks: none active — configure in .tarnwick/settings.json (project, after trust) or "
        "~/.tarnwick/settings.json (global)",
    .ListMcpHeader = "mcp servers",
    .ListMcpNone =
        "mcp: no servers connected — add one in tarnwick.toml ([[plugins]]) or a project .mcp.json",
    // Memory
    .MemoryNone =
        "memory: none — add with \"/remember <note>\" or create tarnwick.md in the project root",
    .MemoryLoaded = "memory loaded:",
    .MemorySavedHeader = "  saved memories (delete with “/forget <name>”):",
    .MemoryStoredUnderFmt = "  stored under %s",
    .MemoryEditHint = "edit doc files or use “/remember <note>”; doc edits apply next session",
    .ForgetUsage = "usage: /forget <name> — the slug shown under “saved memories” in /memory",
    .ForgetDoneFmt = "forgot memory: %s",
    .QuickRememberEmpty = "nothing to remember",
    .QuickRememberDoneFmt = "remembered → %s",
    // Goal
    .GoalEmpty = "goal: none — set one with /goal <objective>",
    .GoalCurrentFmt = "goal: %s",
    .GoalSetFmt = "goal set → %s",
    .GoalCleared = "goal cleared",
    // Model switching
    .ModelSwitchUnavailable = "model switching is unavailable in this session",
    .ModelSwitchBusy = "finish or cancel the current turn before switching models",
    .ModelAlreadyOnFmt = "already on %s",
    .ModelSwitchingFmt = "switching to %s…",
    .ModelSwitchedFmt = "switched to %s (conversation carried over; prompt cache resets)",
    .ModelListHeader = "models (/model <provider/model> to switch)",
    // Rewind
    .RewindNone = "nothing to rewind yet",
    .RewindCodeConversation = "Code + conversation",
    .RewindConversationOnly = "Conversation only",
    .RewindCodeOnly = "Code only",
    .RewindFork = "Fork (new branch, keep code)",
    .RewindSummarizeFrom = "Summarize from here",
    .RewindSummarizeUpto = "Summarize up to here",
    .RewindPickTitle = "⟲ Rewind — pick a turn",
    .RewindPickHint = "↑/↓ move · Enter choose · Esc close",
    .RewindRestoreTitleFmt = "⟲ Restore to turn %d ",
    .RewindApplyHint = "↑/↓ · Enter apply · Esc back",
    .RewindEmpty = "(empty)",
    // Skill picker
    .SkillPickerTitle = "Skills",
    .SkillPickerAvailableFmt = "%d available",
    .SkillPickerMatchingFmt = "%d matching · %d total",
    .SkillPickerHint =
        "↑↓ navigate · Space toggle · Enter save · / search · s sources · r rescan · Esc cancel",
    .SkillPickerDetailHint = "↑↓ navigate · Enter select · Space toggle · Esc back",
    .SkillPickerSearchEmpty = "No skills match your search",
    .SkillPickerSearchPrompt = "search: ",
    .SkillPickerSearchPlaceholder = "Search skills...",
    .SkillPickerSourceTitle = "Sources",
    .SkillPickerSourceActiveFmt = "%d active",
    .SkillPickerSourceHint =
        "↑↓ navigate · Enter skills · d diagnostics · s skills · r rescan · Esc close",
    .SkillPickerDiagHidden = "d show diagnostics",
    .SkillPickerDiagShown = "d hide diagnostics",
    .SkillPickerBuiltinSource = "builtin",
    .SkillPickerRescanned = "skills rescanned",
    .SkillPickerNoDescription = "(no description)",
    .SkillPickerScopeProject = "project",
    .SkillPickerScopeCustom = "custom",
    .SkillPickerScopeGlobal = "global",
    .SkillPickerScopeBuiltin = "builtin",
    .SkillPickerSubagent = "subagent",
    .SkillPickerAvailableLabel = "on",
    .SkillPickerDisabledLabel = "off",
    .SkillPickerNoChanges = "Skills dialog dismissed: No changes",
    .SkillPickerSourceSkillsHint = "↑↓ navigate · Space toggle · Enter details · Esc sources",
    .SkillPickerSourceSkillsEmpty = "No skills in this source",
    .SkillPickerActionToggle = "Toggle enabled",
    .SkillPickerActionDelete = "Delete skill",
    .SkillPickerDeleteTitleFmt = "Delete skill /%s?",
    .SkillPickerDeleteConfirm = "Delete",
    .SkillPickerDeleteCancel = "Cancel",
    .SkillPickerDeleteHint = "Enter confirm · y delete · n/Esc cancel",
    .SkillPickerDeletedFmt = "deleted skill %s",
    .SkillPickerMoreAboveFmt = "↑ %d more above",
    .SkillPickerMoreBelowFmt = "↓ %d more below",
    .SkillPickerTokenFmt = "~%d tok",
    .SkillPickerDetailMetaFmt = "Scope: %s  Run as: %s",
    .SkillPickerSkillsUnit = "skills",
    .SkillPickerLinesUnit = "lines",
    .SkillPickerStatusLabel = "skill picker",
    .SkillPickerStatusOK = "ok",
    .SkillPickerStatusMissing = "missing",
    .SkillPickerStatusNotDir = "not-directory",
    .SkillPickerStatusUnreadable = "unreadable",
    // Setup wizard
    .SelectProvidersLabel = "Select providers to enable",
    .EnterAPIKeysHeader = "Enter API keys (Enter to skip and set later):",
    .MissingKeyIntro = "tarnwick.toml is ready — just an API key away.",
    .WroteFileFmt = "Wrote %s",
    .SetupComplete = "Setup complete.",
    .SetupCancelled = "setup cancelled.",
    .TryHintFmt = "Try: %s",
    .NextHint =
        "Next: set your API key (run `tarnwick setup` or export KORVATH_API_KEY=...), then run "
        "`tarnwick run \"your task\"`.",
    .ConfirmReconfigureFmt = "%s already exists. Reconfigure and overwrite?",
    .KeepingExisting = "Keeping existing config.",
    .NotOverwritingFmt = "%s already exists; not overwriting",
    .FetchingModelsFmt = "Fetching models for %s...",
    .FetchModelsSuccessFmt = "Found %d models for %s",
    .FetchModelsFailedFmt = "Failed to fetch models for %s: %v",
    .FetchModelsUsingPresetsFmt = "Live fetch unavailable for %s, using preset model list",
    .FamilyKeyPromptFmt = "Enter your %s API key to list available models (Enter to skip):",
    .SelectModelsLabel = "Select models to enable for %s",
    .NoModelsAvailableFmt = "%s: no models available, skipping",
    .CustomFetchEmpty = "/models returned an empty list — falling back to manual entry",
    .AnthropicFetchEmpty =
        "/models returned an empty list — Anthropic-compatible providers usually don't expose one, "
        "falling back to manual entry",
    .SkipStaleCustomEntryFmt =
        "skipping stale %q entry from tarnwick.toml (pointing at %s) — please remove it from "
        "[[providers]]",
    .APIKeyAlreadySetFmt = "saving existing value of %s to %s",
    .EnvFallbackWarning = "warning: no user configuration directory; writing API keys to ./.env in the working directory — keep it out of version control",
    .APIKeyResetPromptFmt = "Re-enter %s?",
    .CustomProviderLabel = "Custom Model",
    .CustomProviderDesc = "Add third-party OpenAI compatible model",
    .CustomAddMethodLabel = "Add third-party OpenAI compatible model - Select add method",
    .CustomMethodManual = "Enter model name manually",
    .CustomMethodURL = "Fetch models from URL",
    .CustomPromptModel = "Enter model name",
    .CustomPromptBaseURL = "Enter Base URL",
    .CustomPromptKeyEnv = "Enter API Key env var name",
    .CustomPromptAPIKey = "Enter API Key",
    .CustomAddedFmt = "Added custom model: %s",
    .AnthropicProviderLabel = "Custom Model 2",
    .AnthropicProviderDesc = "Add third-party Anthropic compatible model",
    .AnthropicAddMethodLabel = "Add third-party Anthropic compatible model - Select add method",
    .AnthropicMethodManual = "Enter model name manually",
    .AnthropicMethodURL = "Fetch models from URL",
    .AnthropicPromptModel = "Enter model name",
    .AnthropicPromptBaseURL = "Enter Base URL",
    .AnthropicPromptKeyEnv = "Enter API Key env var name",
    .AnthropicPromptAPIKey = "Enter API Key",
    .AnthropicAddedFmt = "Added Anthropic compatible model: %s",
    .AnthropicFetchingModelsFmt = "Fetching models for %s...",
    .AnthropicFetchModelsSuccessFmt = "Found %d models for %s",
    .AnthropicFetchModelsFailedFmt = "Failed to fetch models for %s: %v",
    .AnthropicSelectModelsLabel = "Select models to enable for %s",
    // Command line
    .UnknownCommandFmt = "unknown command %q",
    .UsageRunHint = "usage: tarnwick run [--model NAME] <task>",
    .ErrorPrefix = "error:",
    .ReconfigureOnUnknownModel = "Configured model is no longer available — re-running setup.",
    .WriteConfigErr = "write config:",
    .WriteEnvErr = "write .env:",
    // Provider errors
    .ProviderErrBadRequest =
        "Malformed request (HTTP 400): the request body was rejected. This is likely a bug — "
        "please report it if it persists.",
    .ProviderErrAuth =
        "Authentication failed (HTTP 401): your API key is missing, wrong, or expired. Check the "
        "key in .env or run `tarnwick setup`.",
    .ProviderErrInsufficientBalance =
        "Insufficient balance (HTTP 402): your account is out of credit. Top up your account, then "
        "retry.",
    .ProviderErrUnprocessable =
        "Invalid parameters (HTTP 422): a request parameter was rejected. This is likely a bug — "
        "please report it if it persists.",
    .ProviderErrRateLimited =
        "Rate limit reached (HTTP 429): too many requests (TPM/RPM). Retried with backoff — slow "
        "down or try again shortly.",
    .ProviderErrServer =
        "Server error (HTTP 500): the provider hit an internal fault. Retried with backoff; if it "
        "keeps failing, try again later.",
    .ProviderErrServerBusy =
        "Server busy (HTTP 503): the provider is overloaded. Retried with backoff; please try "
        "again shortly.",
    // Selection lists
    .SelectOneHint = "(↑/↓ · Enter · q to cancel; / to search)",
    .SelectManyHint = "(↑/↓ · Space · Enter · q; / to search)",
    .SelectMoreAboveFmt = "  ↑ %d more above",
    .SelectMoreBelowFmt = "  ↓ %d more below",
    .SelectSearchHint = "/ to search · type to filter · Esc cancel search",
    // Provider switching
    .CmdProvider = "switch provider",
    .ProviderListHeader = "providers (/provider <name> to switch)",
    .ProviderAlreadyOnFmt = "already using provider %s",
    .ProviderUnknownFmt = "unknown provider %q",
    .ProviderPickLabel = "Select a model from %s",
    .ProviderNoModelsFmt = "provider %s has no configured models",
    // Usage text
    .UsageBody = kEnglishUsageBody,
};

}  // namespace

// Returns a reference to the same kEnglish object on every call, never a copy. Nothing is built at
// runtime: kEnglish is constexpr with static storage, so it is constant-initialized. That means
// the reference is already fully filled in even when this function is called during another
// translation unit's static initialization. The reference stays valid for the rest of the program.
const Messages& English() { return kEnglish; }

}  // namespace tarnwick::i18n
