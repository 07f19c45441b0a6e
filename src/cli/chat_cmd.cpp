#include "cli/chat_cmd.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "agent/branch.h"
#include "fileutil/path.h"
#include "agent/log_file.h"
#include "agent/session.h"
#include "base/channel.h"
#include "base/log.h"
#include "base/store_time.h"
#include "boot/build.h"
#include "boot/core.h"
#include "cli/chat/loop.h"
#include "cli/chat/model.h"
#include "cli/chat/sink.h"
#include "cli/dispatch.h"
#include "cli/keys.h"
#include "cli/render/theme.h"
#include "cli/run_cmd.h"
#include "cli/setup.h"
#include "config/accessors.h"
#include "config/load.h"
#include "config/paths.h"
#include "control/controller.h"
#include "i18n/language.h"
#include "notify/notify.h"
#include "platform/signals.h"
#include "tui/program.h"

namespace tarnwick::cli {

namespace {

constexpr size_t kPickerRows = 10;

using controllerPtr = std::shared_ptr<control::Controller>;

// The controller the screen drives now, published by the screen's update thread and read
// by the signal task.
class liveController {
 public:
  void set(controllerPtr c) {
    std::lock_guard lock(mu_);
    ctrl_ = std::move(c);
  }
  controllerPtr get() const {
    std::lock_guard lock(mu_);
    return ctrl_;
  }

 private:
  mutable std::mutex mu_;
  controllerPtr ctrl_;
};

// Asks the chat model for one more layout and print after the launcher committed a line.
struct launchNoticeMsg {};

// The chat screen as the program runs it: every message goes to the chat model; after
// each, a controller it swapped in is published for the signal task, and the YOLO notice
// follows the start banner when the chat was launched in that mode.
class launchedChat final : public tui::Model {
 public:
  launchedChat(std::shared_ptr<chatTUI> chat, std::shared_ptr<liveController> live, bool yoloNotice)
      : chat_(std::move(chat)), live_(std::move(live)), yoloNotice_(yoloNotice) {
    live_->set(chat_->ctrl);
  }

  tui::Cmd Init() override { return chat_->Init(); }

  tui::Cmd Update(const tui::Msg& msg) override {
    const bool wasStarted = chat_->started;
    tui::Cmd cmd = chat_->Update(msg);
    if (yoloNotice_ && !wasStarted && chat_->started) {
      yoloNotice_ = false;
      chat_->notice(i18n::Active().YoloOnNotice);
      cmd = tui::Batch({std::move(cmd), chat_->Update(tui::Msg(launchNoticeMsg{}))});
    }
    if (chat_->ctrl != published_) {
      published_ = chat_->ctrl;
      live_->set(published_);
    }
    return cmd;
  }

  tui::Frame View() override { return chat_->View(); }

  const std::shared_ptr<chatTUI>& chat() const { return chat_; }

 private:
  std::shared_ptr<chatTUI> chat_;
  std::shared_ptr<liveController> live_;
  bool yoloNotice_;
  controllerPtr published_;
};

// Hang-up, terminate and interrupt sent from outside (the key Ctrl+C is a byte in raw
// mode): the conversation of the controller the screen drives is saved, then the program
// asked to quit, which restores the terminal. The handler only queues the request; a
// task of its own does the work, so the signal thread never waits on a controller.
class signalTask {
 public:
  signalTask(tui::Program& program, std::shared_ptr<liveController> live)
      : requests_(1), ctxCancel_(base::WithCancel(base::Context::Background())) {
    thread_ = std::thread([this, &program, live = std::move(live)] {
      while (true) {
        auto got = requests_.Recv(ctxCancel_.first);
        if (!got || !*got) return;
        if (controllerPtr c = live->get()) (void)c->Snapshot();
        program.Quit();  // does nothing once the program has ended
      }
    });
    sub_ = platform::SubscribeSignals([this](platform::Signal) {
      (void)requests_.TrySend(true);  // one pending request is enough
      return true;
    });
  }
  /// Ends the subscription, then the task; after it, nothing is saved or posted.
  ~signalTask() {
    sub_.Cancel();
    ctxCancel_.second();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::Channel<bool> requests_;
  std::pair<base::Context, base::CancelFunc> ctxCancel_;
  std::thread thread_;
  platform::SignalSubscription sub_;
};

// Closes what the launch made on every way out: the event sink first, so that no emit
// (not even one made while a controller closes) can hold the process, then the replaced
// controllers in order and the current one last.
struct launchCloser {
  std::shared_ptr<eventSink> sink;
  std::vector<controllerPtr> controllers;
  void close() {
    if (sink) sink->Close();
    sink.reset();
    for (const controllerPtr& c : std::exchange(controllers, {})) {
      if (c) c->Close();
    }
  }
  ~launchCloser() { close(); }
};

boot::Options buildOptions(const std::string& model, int64_t maxSteps, bool requireKey,
                           std::shared_ptr<event::Sink> sink) {
  boot::Options o;
  o.Model = model;
  o.MaxSteps = maxSteps;
  o.RequireKey = requireKey;
  o.Sink = std::move(sink);
  return o;
}

// "MM-DD HH:MM" of t in its local offset.
std::string shortLocalTime(const base::StoreTime& t) {
  const base::StoreTime local = t.Local();
  const time_t shifted = static_cast<time_t>(local.unix + local.offset);
  struct tm tm {};
  ::gmtime_r(&shifted, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

// The model reference the launch asked for: the flag, else the configured default.
std::string chosenRef(const chatFlags& f, const config::Config& cfg) {
  return f.model.empty() ? cfg.DefaultModel : f.model;
}

// The log to resume, "" for a new conversation; a status other than 0 ends.
std::pair<std::string, int> sessionToResume(const chatFlags& f) {
  if (f.resume) return pickSessionToResume();
  if (!f.cont) return {"", 0};
  auto list = agent::ListSessions(config::SessionDir());
  if (!list) {
    printError(list.error().message());
    return {"", 1};
  }
  if (list->empty()) {
    std::cerr << i18n::Active().NoSessionToResume << "\n";
    return {"", 1};
  }
  return {list->front().Path, 0};
}

// The first controller, through the wizard once for a first-time user whose
// model cannot be found.
std::expected<controllerPtr, base::Error> buildFirstController(const chatFlags& f,
                                                               const std::shared_ptr<event::Sink>& sink,
                                                               int& wizardStatus) {
  ensureRegistries();
  auto build = [&] { return boot::Build(base::Context::Background(), buildOptions(f.model, f.maxSteps, false, sink)); };
  auto built = build();
  if (!built && base::Is(built.error(), boot::errUnknownModel()) && isInteractive() &&
      config::SourcePathForRoot(".").empty()) {
    std::cerr << i18n::Active().ReconfigureOnUnknownModel << "\n";
    wizardStatus = interactiveSetup(defaultConfigTarget(), defaultEnvTarget());
    if (wizardStatus != 0) return built;
    built = build();
  }
  return built;
}

// The resumed conversation, or a new log path.
int attachConversation(control::Controller& ctrl, const std::string& path) {
  if (path.empty()) {
    if (!ctrl.SessionDir().empty()) ctrl.SetSessionPath(agent::NewSessionPath(ctrl.SessionDir(), ctrl.Label()));
    return 0;
  }
  auto session = agent::LoadSession(path);
  if (!session) {
    printError(session.error().message());
    return 1;
  }
  if (auto st = ctrl.Resume(*session, path); !st) {
    printError(st.error().message());
    return 1;
  }
  return 0;
}

// Why the chosen model cannot be used yet; "" when it can or nothing loads.
std::string missingSetup(const chatFlags& f) {
  auto cfg = config::Load();
  if (!cfg) return {};
  auto st = cfg->Validate(chosenRef(f, *cfg));
  return st ? std::string() : st.error().message();
}

// What the screen takes from the configuration, its rebuild function and the effort tag.
void configureChat(chatTUI& m, const chatFlags& f, const std::shared_ptr<event::Sink>& sink) {
  if (auto cfg = config::Load()) {
    m.outputStyle = cfg->Agent.OutputStyle;
    // Read from the layered configuration, where an untrusted project's command is held
    // back: only the user or a trusted project chooses what runs here.
    m.statuslineCmd = cfg->Statusline.Command;
    m.showReasoning = cfg->UI.ShowReasoning;
    m.cfg = std::make_shared<config::Config>(std::move(*cfg));
  }
  const controllerBuilder rebuild = newControllerBuilder(sink, f.maxSteps);
  m.buildController = rebuild;
  if (auto cfg = config::Load()) {
    if (auto entry = cfg->ResolveModel(chosenRef(f, *cfg))) m.modelRef = entry->Name + "/" + entry->Model;
  }
  m.refreshEffortStatus();
}

// The program runs the screen; then everything is closed in order.
int runScreen(std::shared_ptr<chatTUI> chat, bool yolo, const controllerPtr& launch, launchCloser& closer) {
  if (chat->nativeScrollback) {
    std::fputs(std::string(static_cast<size_t>(std::max(chat->bottomRows(), 0)), '\n').c_str(), stdout);
    std::fflush(stdout);
  }
  auto live = std::make_shared<liveController>();
  auto screen = std::make_shared<launchedChat>(chat, live, yolo);
  std::expected<std::shared_ptr<tui::Model>, base::Error> result;
  {
    // While the screen is drawn, log records go into the chat (or its log file), never
    // onto the terminal.
    const std::string cache = config::CacheDir();
    std::shared_ptr<base::log::Output> logFile;
    if (!cache.empty()) logFile = std::make_shared<base::log::FileOutput>(cache + "/chat.log");
    const std::shared_ptr<base::log::Output> previous = base::log::CurrentOutput();
    base::log::SetOutput(std::make_shared<chatLogOutput>(closer.sink->ch, logFile));
    tui::Program program(screen);
    signalTask signals(program, live);
    result = program.Run();
    base::log::SetOutput(previous);
  }
  // Quitting by key (Ctrl+D, Ctrl+C twice, exit) may end a turn that is still streaming,
  // whose own save at its end never comes: the conversation so far, prompt included, is
  // saved here as the signals save it.
  if (const controllerPtr& c = chat->ctrl ? chat->ctrl : launch) {
    if (auto st = c->Snapshot(); !st) base::log::Warn("chat: save on quit", {base::log::Err(st.error())});
  }
  // The final model is the screen whatever Run returned; its controllers are closed.
  closer.controllers = chat->oldControllers;
  closer.controllers.push_back(chat->ctrl ? chat->ctrl : launch);
  closer.close();
  if (!result) {
    printError(result.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

void defineChatFlags(FlagSet& fs, chatFlags& f) {
  fs.String(&f.model, "model", "", "provider name (default: config default_model)");
  fs.Int(&f.maxSteps, "max-steps", 0, "max tool-call rounds (0 = use config/default)");
  fs.Bool(&f.cont, "continue", false, "resume the most recent saved session");
  fs.Bool(&f.cont, "c", false, "shorthand for --continue");
  fs.Bool(&f.resume, "resume", false, "list saved sessions and pick one to resume");
  fs.Bool(&f.yolo, "dangerously-skip-permissions", false,
          "YOLO: auto-approve approval-gated tool calls this session; same runtime mode as Ctrl+Y");
  fs.Bool(&f.yolo, "yolo", false, "alias for --dangerously-skip-permissions");
  fs.String(&f.dir, "dir", "",
            "change to this directory first (project root); config, sandbox and file tools resolve "
            "from here");
}

std::expected<controllerPtr, base::Error> setupQuiet(const base::Context& ctx, const std::string& model,
                                                     int64_t maxSteps, bool requireKey,
                                                     std::shared_ptr<event::Sink> sink) {
  boot::Options o = buildOptions(model, maxSteps, requireKey, std::move(sink));
  o.Stderr = [](std::string_view) {};
  return boot::Build(ctx, std::move(o));
}

controllerBuilder newControllerBuilder(std::shared_ptr<event::Sink> sink, int64_t maxSteps) {
  return [sink = std::move(sink), maxSteps](const std::string& ref, const std::vector<provider::Message>& conversation,
                                            const std::string& sessionPath,
                                            const std::string& approvalMode) -> std::expected<controllerPtr, base::Error> {
    auto built = setupQuiet(base::Context::Background(), ref, maxSteps, false, sink);
    if (!built) return built;
    control::Controller& c = **built;
    std::string path = sessionPath;
    if (path.empty() && !c.SessionDir().empty()) path = agent::NewSessionPath(c.SessionDir(), c.Label());
    if (!path.empty()) {
      // Before the first save the sessions folder may not exist yet.
      if (auto made = fileutil::MkdirAll(fileutil::DirName(path)); !made) {
        c.Close();
        return std::unexpected(made.error());
      }
    }
    if (!conversation.empty()) {
      if (auto st = c.Resume(std::make_shared<agent::Session>(conversation), path); !st) {
        c.Close();
        return std::unexpected(st.error());
      }
    } else if (!path.empty()) {
      c.SetSessionPath(path);
    }
    c.EnableInteractiveApproval();
    c.SetToolApprovalMode(approvalMode);
    return built;
  };
}

std::vector<menuItem> sessionMenuItems(const std::vector<agent::SessionInfo>& sessions) {
  std::vector<menuItem> items;
  for (size_t i = 0; i < sessions.size() && i < kPickerRows; ++i) {
    const agent::SessionInfo& s = sessions[i];
    std::string desc = s.Preview.empty() ? std::string("(no user message yet)")
                                         : fmt::format("{} turns · {}", s.Turns, s.Preview);
    items.push_back({shortLocalTime(s.ModTime), std::move(desc)});
  }
  return items;
}

std::pair<std::string, int> pickSessionToResume(const std::string& directory, bool interactive,
                                                std::ostream& err, int in, int out) {
  auto list = agent::ListSessions(directory);
  if (!list) {
    printError(list.error().message(), err);
    return {"", 1};
  }
  if (list->empty()) {
    err << i18n::Active().NoSessionToResume << "\n";
    return {"", 1};
  }
  if (!interactive) {
    err << i18n::Active().ResumeRequiresTTY << "\n";
    return {"", 1};
  }
  auto chosen = selectOne(i18n::Active().PickSessionLabel, sessionMenuItems(*list), in, out);
  if (!chosen) return {"", 1};
  return {(*list)[*chosen].Path, 0};
}

std::pair<std::string, int> pickSessionToResume() {
  return pickSessionToResume(config::SessionDir(), isInteractive(), std::cerr, STDIN_FILENO, STDOUT_FILENO);
}

int chatREPL(const std::vector<std::string>& args) {
  FlagSet fs("chat", std::cerr);
  chatFlags f;
  defineChatFlags(fs, f);
  if (!fs.Parse(args)) return 2;
  if (int st = chdirTo(f.dir); st != 0) return st;
  std::optional<config::Config> cfg;
  if (auto loaded = config::LoadForRoot(".")) {
    cfg = std::move(*loaded);
    configureCLIThemeWithStyle(cfg->UITheme(), config::normalizeThemeStyle(cfg->UI.ThemeStyle));
  }

  auto [resumePath, pickStatus] = sessionToResume(f);
  if (pickStatus != 0) return pickStatus;

  eventQueue queue;
  const std::shared_ptr<event::Sink> sink = notify::withNotifications(queue.sink, cfg ? &*cfg : nullptr);
  launchCloser closer{.sink = queue.sink, .controllers = {}};

  int wizardStatus = 0;
  auto built = buildFirstController(f, sink, wizardStatus);
  if (wizardStatus != 0) return wizardStatus;
  if (!built) {
    printError(built.error().message());
    return 1;
  }
  const controllerPtr ctrl = *built;
  closer.controllers = {ctrl};
  if (int st = attachConversation(*ctrl, resumePath); st != 0) return st;

  const std::string missing = missingSetup(f);
  const int width = terminalWidth(STDOUT_FILENO);
  ctrl->EnableInteractiveApproval();
  if (f.yolo) ctrl->SetAutoApproveTools(true);

  std::shared_ptr<chatTUI> chat = newChatTUI(ctrl, missing, queue.ch, width);
  configureChat(*chat, f, sink);
  return runScreen(std::move(chat), f.yolo, ctrl, closer);
}

}  // namespace tarnwick::cli
