// The model-update-view program: one model, an update thread that hands it every
// message, commands on threads of their own, a reader thread decoding the terminal's
// input, and the renderer drawing what View returns.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "platform/terminal.h"
#include "tui/clock.h"
#include "tui/console.h"
#include "tui/frame.h"
#include "tui/msg.h"
#include "tui/renderer.h"

namespace tarnwick::tui {

/// What a program runs. Init, Update and View are called on the program's update thread
/// only, so the model needs no lock; commands it returns must not refer to it.
class Model {
 public:
  virtual ~Model() = default;
  /// The first command; may be empty.
  virtual Cmd Init() = 0;
  /// Changes the model for msg and returns a command; may be empty.
  virtual Cmd Update(const Msg& msg) = 0;
  virtual Frame View() = 0;
};

struct ProgramOptions {
  std::shared_ptr<Console> console;  // default: the process's terminal
  std::shared_ptr<Clock> clock;      // default: the system clock; drives every Tick
  base::Context context;             // the program ends (with its error) when it ends
  RendererOptions renderer;
  Duration frameInterval = std::chrono::microseconds(16667);  // at most 60 frames a second
  Duration escapeTimeout = std::chrono::milliseconds(50);     // a lone Esc is "esc" after it
  Duration commandGrace = std::chrono::seconds(1);            // Run waits this long for commands
};

/// Runs a model on a terminal. Construct, then Run on the thread that should own the
/// model; Send and Quit work from any thread.
class Program {
 public:
  explicit Program(std::shared_ptr<Model> model, ProgramOptions opts = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  /// Runs until Quit (or a Quit command), the end of the options' context, or a failure
  /// (the terminal cannot be set up, or an exception left Init, Update, View or a
  /// command). The terminal is restored on every one of these paths. Returns the model,
  /// or the error that ended the program.
  std::expected<std::shared_ptr<Model>, base::Error> Run();

  /// Hands msg to Update. False, doing nothing, once the program has ended. Waits while
  /// the queue is full, so never call it from Init, Update or View: return a command.
  bool Send(Msg msg);
  /// Sends a quit request.
  void Quit();

 private:
  struct Shared;

  base::Status setUp();
  base::Error loop();
  std::expected<bool, base::Error> handle(const Msg& msg);
  std::expected<bool, base::Error> update(const Msg& msg);
  void render();
  void shutDown();
  void spawn(Cmd cmd);
  void runSequence(std::vector<Cmd> cmds);
  void startReader();
  void stopReader();
  void readLoop(base::Context ctx, int inFd, int resizeFd);
  base::Status stepAside();
  std::expected<bool, base::Error> stepBack();
  std::expected<bool, base::Error> exec(const ExecMsg& e);
  std::expected<bool, base::Error> suspend();
  void updateRestoreBytes();
  void write(std::string_view bytes);

  std::shared_ptr<Model> model_;
  ProgramOptions opts_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Renderer> renderer_;
  std::string restoreBytes_;
  bool ran_ = false;
  bool dirty_ = true;
  bool sizePending_ = false;  // the terminal's size is queued for the model, not yet seen
  base::Clock::time_point nextFrame_{};
  base::Clock::time_point lastFrame_{};  // when the last frame was drawn
  bool writeFailed_ = false;
  std::thread reader_;
  base::CancelFunc readerCancel_;
  platform::WakePipe wake_;
};

/// The error message of a command that threw.
struct CommandErrorMsg {
  base::Error err;
};

}  // namespace tarnwick::tui
