/*
 * Runs the model-update-view loop. Run puts the console in raw mode and runs Init's command, then
 * loop takes messages from one shared channel: it handles program messages itself, passes the rest
 * to Update, and draws View no more often than the frame interval. A reader thread decodes console
 * bytes with InputDecoder and sends them into that channel, and each command's detached thread
 * sends its result there too. Shared is held by shared_ptr, so command threads that outlive Run
 * can still reach it; shutDown cancels the context, closes the channel and waits a grace period
 * for them. Exec and Suspend step aside from the terminal and then take it back.
 */
#include "tui/program.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <variant>

#include "base/base64.h"
#include "base/channel.h"
#include "base/log.h"
#include "platform/signals.h"
#include "proc/proc.h"
#include "style/style.h"

namespace tarnwick::tui {

// What the program shares with its command threads, which may outlive Run.
struct Program::Shared {
  // Every message for the loop passes through here: decoded input, command results and Send from
  // other threads.
  base::Channel<Msg> ch{256};
  base::Context ctx;
  base::CancelFunc cancel;
  // Set before the channel is closed so late command results are not sent.
  std::atomic<bool> ended{false};
  std::mutex mu;  // guards live
  std::condition_variable cv;
  // Detached command threads still running; shutDown waits for it to reach 0.
  int live = 0;
};

namespace {

// A message of a sequence: handled like msg, then the sequence goes on.
struct SequenceStepMsg {
  Msg msg;
  // Opened once the loop has handled msg; the sequence's thread waits on it before running the
  // next command.
  std::shared_ptr<struct Latch> done;
};

struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Waits until opened or ctx ends.
  void Wait(const base::Context& ctx) {
    auto self = this;
    // The callback takes the mutex before notifying, so a cancel cannot land between the predicate
    // check and the sleep and be missed.
    base::ScopedCallback wake(ctx, [self] {
      std::lock_guard lock(self->mu);
      self->cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open || ctx.Done(); });
  }
};

// Runs a command, turning an exception into a CommandErrorMsg.
Msg runCommand(const Cmd& cmd, const base::Context& ctx) {
  try {
    return cmd(ctx);
  } catch (const std::exception& e) {
    // handle turns a CommandErrorMsg into the error that ends Run.
    return CommandErrorMsg{base::NewError(std::string("tui: command: ") + e.what())};
  } catch (...) {
    return CommandErrorMsg{base::NewError("tui: command: unknown exception")};
  }
}

Msg eventMsg(InputEvent e) {
  // Each event is stored as its own type, so a model reads it with As<KeyMsg> and the like.
  return std::visit([](auto&& v) -> Msg { return Msg(std::move(v)); }, std::move(e));
}

base::Error exceptionError(const char* where) {
  try {
    // Rethrows the exception being handled, so this may only be called from inside a catch block.
    throw;
  } catch (const std::exception& e) {
    return base::NewError(std::string("tui: ") + where + ": " + e.what());
  } catch (...) {
    return base::NewError(std::string("tui: ") + where + ": unknown exception");
  }
}

// Runs cmd attached to the terminal and waits for it. Interrupt from the keyboard goes to
// the child alone while it runs.
base::Error runAttached(proc::Cmd& cmd) {
  cmd.Stdin = proc::Stdio::kInherit;
  cmd.Stdout = proc::Stdio::kInherit;
  cmd.Stderr = proc::Stdio::kInherit;
  platform::SignalSubscription keepInterrupt = platform::SubscribeSignals(
      [](platform::Signal s) { return s == platform::Signal::kInterrupt; });
  if (auto st = proc::Start(cmd); !st) return st.error();
  // The background context means cancelling the program does not cut the wait short.
  auto status = cmd.Process->Wait(base::Context::Background());
  if (!status) return status.error();
  // A failing status becomes an error carrying its text, such as "exit status 3".
  if (!status->Success()) return base::NewError(status->String());
  return {};
}

}  // namespace

Program::Program(std::shared_ptr<Model> model, ProgramOptions opts)
    : model_(std::move(model)), opts_(std::move(opts)), shared_(std::make_shared<Shared>()) {
  if (!opts_.console) opts_.console = NewTerminalConsole();
  if (!opts_.clock) opts_.clock = SystemClock();
  // This one cancel is used by the destructor, by Run when set-up fails and by shutDown.
  auto [ctx, cancel] = base::WithCancel(WithClock(opts_.context, opts_.clock));
  shared_->ctx = ctx;
  shared_->cancel = cancel;
  // All output goes through write, which logs only its first failure.
  renderer_ = std::make_unique<Renderer>([this](std::string_view b) { write(b); }, opts_.renderer);
}

Program::~Program() {
  stopReader();
  shared_->ended = true;
  shared_->cancel();
  shared_->ch.Close();
}

bool Program::Send(Msg msg) {
  // After the program has ended, false is returned rather than queueing into a closed channel.
  if (shared_->ended.load() || shared_->ctx.Done()) return false;
  return shared_->ch.Send(shared_->ctx, std::move(msg)).has_value();
}

void Program::Quit() { Send(QuitMsg{}); }

void Program::write(std::string_view bytes) {
  auto st = opts_.console->Write(bytes);
  if (!st && !writeFailed_) {
    writeFailed_ = true;
    base::log::Warn("tui: write to the terminal failed", {base::log::Err(st.error())});
  }
}

std::expected<std::shared_ptr<Model>, base::Error> Program::Run() {
  // Run can succeed at most once per Program.
  if (ran_) return base::Fail(base::NewError("tui: the program has already run"));
  ran_ = true;
  if (auto st = setUp(); !st) {
    // A failed set-up still ends the shared state, so command threads and senders stop.
    shared_->ended = true;
    shared_->cancel();
    shared_->ch.Close();
    return base::Fail(st.error());
  }
  base::Error err;
  try {
    spawn(model_->Init());
  } catch (...) {
    // An exception from Init skips the loop, but shutDown still restores the terminal.
    err = exceptionError("init");
  }
  if (!err) err = loop();
  shutDown();
  if (err) return base::Fail(err);
  return model_;
}

base::Status Program::setUp() {
  if (auto st = opts_.console->EnterRaw(); !st) return st;
  renderer_->Start();
  updateRestoreBytes();
  // If TrySend fails, sizePending_ is false and frames are not held back.
  if (auto size = opts_.console->Size()) {
    renderer_->Resize(size->cols, size->rows);
    // The first frame waits for the model to have seen the real size, so it is never
    // drawn for a terminal of no size.
    sizePending_ = shared_->ch.TrySend(WindowSizeMsg{size->cols, size->rows});
  } else {
    base::log::Warn("tui: terminal size unknown", {base::log::Err(size.error())});
  }
  startReader();
  return {};
}

base::Error Program::loop() {
  for (;;) {
    try {
      if (dirty_ && !sizePending_ && base::Clock::now() >= nextFrame_) render();
    } catch (...) {
      return exceptionError("view");
    }
    std::expected<std::optional<Msg>, base::Error> got;
    if (auto ready = shared_->ch.TryRecv()) {
      got = std::move(ready);  // a burst is taken without setting up a wait
    } else if (dirty_ && !sizePending_) {
      // Waits only until the next frame is due; a deadline that passes while the program's context
      // is still live loops round to render.
      auto [frameCtx, cancel] = base::WithDeadline(shared_->ctx, nextFrame_);
      got = shared_->ch.Recv(frameCtx);
      cancel();
      if (!got && !shared_->ctx.Done()) continue;  // time for the next frame
    } else {
      // With nothing to draw, the wait has no deadline.
      got = shared_->ch.Recv(shared_->ctx);
    }
    // A failed receive means the context ended, and that is reported as the error.
    if (!got) return shared_->ctx.Err();
    // An empty result ends the loop without an error.
    if (!*got) return {};
    auto r = handle(**got);
    if (!r) return r.error();
    if (*r) {
      try {
        if (dirty_) render();  // the last state stays on the screen
      } catch (...) {
        return exceptionError("view");
      }
      return {};
    }
  }
}

void Program::render() {
  // The only place View is called.
  renderer_->Render(model_->View());
  dirty_ = false;
  lastFrame_ = base::Clock::now();
  nextFrame_ = lastFrame_ + opts_.frameInterval;
  // A frame may change what the terminal needs to be put back, for example the alternate screen,
  // so the console is kept up to date.
  updateRestoreBytes();
}

void Program::updateRestoreBytes() {
  std::string seq = renderer_->RestoreSequence();
  if (seq == restoreBytes_) return;
  restoreBytes_ = seq;
  opts_.console->SetRestoreBytes(seq);
}

// True when the program is to quit.
std::expected<bool, base::Error> Program::handle(const Msg& msg) {
  // Program messages stop here; only a WindowSizeMsg is also passed on to Update, after the
  // renderer has been resized.
  if (msg.Is<QuitMsg>()) return true;
  if (const auto* e = msg.As<CommandErrorMsg>()) return base::Fail(e->err);
  if (const auto* b = msg.As<BatchMsg>()) {
    for (const Cmd& c : b->cmds) spawn(c);
    return false;
  }
  if (const auto* s = msg.As<SequenceMsg>()) {
    runSequence(s->cmds);
    return false;
  }
  if (const auto* step = msg.As<SequenceStepMsg>()) {
    auto r = handle(step->msg);
    // The latch opens even when handling fails or quits, so the sequence thread is not left
    // waiting.
    step->done->Open();
    return r;
  }
  if (msg.Is<ClearScreenMsg>()) {
    renderer_->ClearScreen();
    return false;
  }
  if (const auto* p = msg.As<PrintlnMsg>()) {
    renderer_->Println(style::SplitLines(p->text));
    return false;
  }
  if (const auto* c = msg.As<SetClipboardMsg>()) {
    // OSC 52 for the clipboard "c", ended by BEL.
    renderer_->WriteRaw("\x1b]52;c;" + base::Base64Encode(c->text) + "\x07");
    return false;
  }
  if (const auto* e = msg.As<ExecMsg>()) return exec(*e);
  if (msg.Is<SuspendMsg>()) return suspend();
  if (const auto* w = msg.As<WindowSizeMsg>()) {
    renderer_->Resize(w->width, w->height);
    // The model has now seen the real size, so frames may be drawn.
    sizePending_ = false;
  }
  return update(msg);
}

std::expected<bool, base::Error> Program::update(const Msg& msg) {
  Cmd cmd;
  try {
    cmd = model_->Update(msg);
  } catch (...) {
    return base::Fail(exceptionError("update"));
  }
  // With a 16 ms interval and a key 2 ms after the last frame, the next frame moves from lastFrame
  // + 16 to lastFrame + 4.
  dirty_ = true;
  // What the user typed is drawn soon, not at the next frame of a running stream; a burst
  // of keys still gets no more than four frames per frame interval.
  if (msg.Is<KeyMsg>() || msg.Is<PasteMsg>()) nextFrame_ = std::min(nextFrame_, lastFrame_ + opts_.frameInterval / 4);
  spawn(std::move(cmd));
  return false;
}

void Program::spawn(Cmd cmd) {
  if (!cmd) return;
  std::shared_ptr<Shared> s = shared_;
  {
    std::lock_guard lock(s->mu);
    // Counted before the thread starts, so shutDown's wait cannot miss it.
    ++s->live;
  }
  std::thread([s, cmd = std::move(cmd)] {
    Msg m = runCommand(cmd, s->ctx);
    // Results arriving after the program ended are dropped.
    if (m && !s->ended.load()) (void)s->ch.Send(s->ctx, std::move(m));
    std::lock_guard lock(s->mu);
    --s->live;
    s->cv.notify_all();
  }).detach();
}

void Program::runSequence(std::vector<Cmd> cmds) {
  // The whole sequence runs on one command thread. Each message goes to the loop as a
  // SequenceStepMsg, and the thread waits on its latch until the loop has handled it.
  spawn([s = shared_, cmds = std::move(cmds)](const base::Context& ctx) -> Msg {
    for (const Cmd& c : cmds) {
      if (ctx.Done()) break;
      Msg m = runCommand(c, ctx);
      // Commands with no message go straight on to the next.
      if (!m) continue;
      // An error ends the sequence and is returned, which ends Run.
      if (m.Is<CommandErrorMsg>()) return m;
      auto done = std::make_shared<Latch>();
      if (!s->ch.Send(ctx, SequenceStepMsg{std::move(m), done})) break;
      done->Wait(ctx);
    }
    return Msg();
  });
}

void Program::startReader() {
  int in = opts_.console->InputFd();
  int resize = opts_.console->ResizeFd();
  // No reader runs when there is nothing to watch or no wake handle.
  if ((in < 0 && resize < 0) || !wake_.Ok()) return;
  auto [ctx, cancel] = base::WithCancel(shared_->ctx);
  readerCancel_ = cancel;
  // The reader's context is a child of the program's, so readerCancel_ stops only the reader.
  reader_ = std::thread([this, ctx, in, resize] { readLoop(ctx, in, resize); });
}

void Program::stopReader() {
  if (!reader_.joinable()) return;
  readerCancel_();
  // The wake unblocks WaitReadable. Draining it afterwards stops the next reader from returning at
  // once.
  wake_.Wake();
  reader_.join();
  wake_.Drain();
}

void Program::readLoop(base::Context ctx, int inFd, int resizeFd) {
  InputDecoder decoder;
  char buf[4096];
  auto send = [&](Msg m) { (void)shared_->ch.Send(ctx, std::move(m)); };
  const int escMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(opts_.escapeTimeout).count());
  while (!ctx.Done()) {
    // A pending sequence sets the escape timeout; otherwise the wait has no limit.
    int timeout = decoder.Pending() ? escMs : -1;
    auto ready = platform::WaitReadable(inFd, resizeFd, wake_.Fd(), timeout);
    if (!ready) {
      base::log::Warn("tui: waiting for input failed", {base::log::Err(ready.error())});
      return;
    }
    // The wake descriptor is readable only when stopReader asks the reader to end.
    if (ready->ready[2]) return;
    if (ready->ready[1]) {
      opts_.console->DrainResize();
      if (auto size = opts_.console->Size()) send(WindowSizeMsg{size->cols, size->rows});
    }
    if (ready->ready[0]) {
      auto n = platform::ReadSome(inFd, buf, sizeof buf);
      // End of input or a read error.
      if (!n || *n == 0) {
        inFd = -1;  // input ended: keep following the size only
        if (resizeFd < 0) return;
        continue;
      }
      for (InputEvent& e : decoder.Feed(std::string_view(buf, *n))) send(eventMsg(std::move(e)));
    } else if (!ready->ready[1] && timeout >= 0) {
      // A timeout with no input and no resize: a lone Esc becomes "esc" once escapeTimeout has
      // passed.
      for (InputEvent& e : decoder.Flush()) send(eventMsg(std::move(e)));
    }
  }
}

base::Status Program::stepAside() {
  stopReader();
  renderer_->Leave();
  // Once the terminal is restored here, there is nothing left for the console to put back.
  opts_.console->SetRestoreBytes("");
  restoreBytes_.clear();
  return opts_.console->RestoreMode();
}

// Raw mode and the modes again, a fresh size, the whole frame repainted.
std::expected<bool, base::Error> Program::stepBack() {
  if (auto st = opts_.console->EnterRaw(); !st) return base::Fail(st.error());
  renderer_->Start();
  renderer_->Repaint();
  dirty_ = true;
  updateRestoreBytes();
  startReader();
  // The fresh size goes through handle, so both the renderer and the model learn it.
  if (auto size = opts_.console->Size()) return handle(WindowSizeMsg{size->cols, size->rows});
  return false;
}

std::expected<bool, base::Error> Program::exec(const ExecMsg& e) {
  // A failure to restore is only logged; the command still runs.
  if (auto st = stepAside(); !st)
    base::log::Warn("tui: restore terminal", {base::log::Err(st.error())});
  base::Error err = e.cmd ? runAttached(*e.cmd) : base::NewError("exec: no command");
  auto back = stepBack();
  // An error, or a quit while stepping back, returns before done is called.
  if (!back || *back) return back;
  if (!e.done) return false;
  Msg m;
  try {
    m = e.done(err);
  } catch (...) {
    return base::Fail(exceptionError("exec callback"));
  }
  // done's message is handled at once, not queued.
  return m ? handle(m) : false;
}

std::expected<bool, base::Error> Program::suspend() {
  if (auto st = stepAside(); !st)
    base::log::Warn("tui: restore terminal", {base::log::Err(st.error())});
  opts_.console->Stop();
  // Stepping back follows once Stop has returned.
  return stepBack();
}

void Program::shutDown() {
  stopReader();
  renderer_->Leave();
  if (auto st = opts_.console->RestoreMode(); !st) {
    base::log::Warn("tui: restore terminal", {base::log::Err(st.error())});
  }
  opts_.console->SetRestoreBytes("");
  shared_->ended = true;
  shared_->cancel();
  shared_->ch.Close();
  std::unique_lock lock(shared_->mu);
  // Waits up to commandGrace for the live count to reach 0. Threads still running after that keep
  // Shared alive through their own pointer.
  if (!shared_->cv.wait_for(lock, opts_.commandGrace, [&] { return shared_->live == 0; })) {
    base::log::Warn("tui: commands still running at exit",
                    {{"count", std::to_string(shared_->live)}});
  }
}

}  // namespace tarnwick::tui
