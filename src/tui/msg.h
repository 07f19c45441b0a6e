// Messages and commands of the model-update-view program.
//
// A message is any value, type-erased: keys, mouse events, pastes and window sizes come
// from the terminal, ticks from timers, and a model defines its own. A command is a
// function of the program's context that runs on a thread of its own and may block as
// long as it needs; the message it returns (if any) is handed to Update. Commands never
// hold a reference to the model: they get the values they need when they are made.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tui/input.h"

namespace tarnwick::proc {
struct Cmd;
}

namespace tarnwick::tui {

/// A type-erased, immutable message; cheap to copy. An empty Msg is "no message".
class Msg {
 public:
  Msg() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Msg>>>
  Msg(T&& value)  // NOLINT: any value converts to a message
      : value_(std::make_shared<const std::decay_t<T>>(std::forward<T>(value))),
        type_(&typeid(std::decay_t<T>)) {}

  /// The value when it is a T, else null.
  template <class T>
  const T* As() const {
    return type_ && *type_ == typeid(T) ? static_cast<const T*>(value_.get()) : nullptr;
  }
  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }
  explicit operator bool() const { return value_ != nullptr; }
  const std::type_info* Type() const { return type_; }

 private:
  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
};

/// The terminal's size in cells; sent at start (before the first key) and after every
/// change, and after a suspended program continues.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

/// A command: runs on its own thread and returns a message or nothing. An empty function
/// is "no command".
using Cmd = std::function<Msg(const base::Context&)>;

/// Runs the commands concurrently; absent ones are left out. A batch of one is that
/// command, a batch of none is no command.
Cmd Batch(std::vector<Cmd> cmds);
/// Runs the commands one after another: the next starts once the message of the
/// previous one has been handled (so printed pieces stay in order).
Cmd Sequence(std::vector<Cmd> cmds);

/// Ends the program.
Cmd Quit();
/// Repaints the whole frame (on the alternate screen without erasing the screen first;
/// inline, the screen is erased).
Cmd ClearScreen();
/// Leaves the terminal as it was and stops the process as Ctrl+Z does; when it
/// continues, raw mode and the modes come back, a window size arrives and the frame is
/// repainted.
Cmd Suspend();
/// Prints lines (the text split at line feeds) above the program; ignored while the
/// program is on the alternate screen.
Cmd Println(std::string text);
/// Sets the terminal's clipboard (OSC 52, the text in Base64).
Cmd SetClipboard(std::string text);
/// Runs cmd attached to the terminal (its standard streams inherited, in the program's
/// process group) while the program steps aside: the input reader stops, every mode is
/// left and the settings restored; afterwards raw mode and the modes come back and the
/// frame is repainted. done makes the message delivered at the end from the process's
/// error (empty on success; a non-zero exit is an error naming the status, "exit status
/// 3"). done may be empty.
Cmd Exec(std::shared_ptr<proc::Cmd> cmd, std::function<Msg(base::Error)> done);

// The messages behind the commands above, handled by the program itself.
struct QuitMsg {};
struct BatchMsg {
  std::vector<Cmd> cmds;
};
struct SequenceMsg {
  std::vector<Cmd> cmds;
};
struct ClearScreenMsg {};
struct SuspendMsg {};
struct PrintlnMsg {
  std::string text;
};
struct SetClipboardMsg {
  std::string text;
};
struct ExecMsg {
  std::shared_ptr<proc::Cmd> cmd;
  std::function<Msg(base::Error)> done;
};

}  // namespace tarnwick::tui
