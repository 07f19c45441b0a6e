// A small program on the terminal UI runtime, built for and used by the tests only: a text
// area, a viewport of submitted lines, a spinner, a status line with the terminal size and
// a log line of every decoded message (also appended to the file named by TW_DEMO_LOG).
//
//   tui_demo [--inline] [--mouse]
//
// Keys: enter submits; ctrl+c quits; ctrl+z suspends; ctrl+e runs the shell command in
// TW_DEMO_EXEC attached to the terminal; ctrl+o copies the last line to the clipboard;
// ctrl+s starts and stops the spinner; ctrl+t throws from Update; ctrl+g aborts.
// SIGTERM quits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/env.h"
#include "platform/signals.h"
#include "proc/proc.h"
#include "style/style.h"
#include "tui/program.h"
#include "tui/spinner.h"
#include "tui/textarea.h"
#include "tui/viewport.h"

namespace tarnwick::tui {
namespace {

// Brings the outcome of the Exec command back into Update, where it is written to the log line.
struct ExecDoneMsg {
  base::Error err;
};

class Demo final : public Model {
 public:
  Demo(bool inlineMode, bool mouse) : inline_(inlineMode), mouse_(mouse) {
    input_.SetPrompt("│ ");
    input_.SetMinHeight(1);
    input_.SetMaxHeight(5);
    // The input grows from one to five rows as lines are added; enter is left out of the newline
    // keys so that key() can use it to submit.
    input_.SetDynamicHeight(true);
    input_.SetNewlineKeys({"alt+enter", "ctrl+j"});
    input_.SetVirtualCursor(false);
    // The width of 80 holds only until the first WindowSizeMsg sets the real width.
    input_.SetWidth(80);
    input_.Focus();
    logPath_ = base::env::Get("TW_DEMO_LOG");
    record("pid " + std::to_string(::getpid()));
  }

  Cmd Init() override { return nullptr; }

  Cmd Update(const Msg& msg) override {
    // Every message is described before any branch runs, so messages handled further down still
    // leave a log line.
    describe(msg);
    if (const auto* w = msg.As<WindowSizeMsg>()) {
      width_ = w->width;
      height_ = w->height;
      input_.SetWidth(width_);
      return nullptr;
    }
    if (const auto* d = msg.As<ExecDoneMsg>()) {
      record(d->err ? "exec: " + d->err.message() : "exec: ok");
      return nullptr;
    }
    if (const auto* k = msg.As<KeyMsg>()) return key(*k);
    // A tick that arrives after ctrl+s stopped the spinner returns no command, and that ends the
    // tick chain.
    if (msg.Is<SpinnerTickMsg>()) return spinning_ ? spinner_.Update(msg) : nullptr;
    // Messages not handled above, such as pastes and cursor blinks, go to the text area.
    return input_.Update(msg);
  }

  Frame View() override {
    std::vector<std::string> rows;
    std::string status = (spinning_ ? spinner_.View() : std::string("  ")) + "size " +
                         std::to_string(width_) + "x" + std::to_string(height_) + " · " +
                         std::to_string(lines_.size()) + " lines";
    std::string input = input_.View();
    // Rows that are not the viewport: the status line, the log line and the input at its current
    // height.
    int fixed = 2 + input_.Height();
    std::string content;
    if (!inline_) {
      viewport_.SetWidth(width_);
      // The viewport gets the rows that are left, at least one, and is scrolled to the newest line
      // on every frame.
      viewport_.SetHeight(std::max(height_ - fixed, 1));
      viewport_.GotoBottom();
      content = viewport_.View() + "\n";
    }
    content += status + "\n" + lastLog_ + "\n" + input;
    // Outside inline mode the frame asks for the alternate screen; mouse reporting is on only with
    // --mouse.
    Frame f{content, std::nullopt, !inline_, mouse_ ? MouseMode::kCellMotion : MouseMode::kNone};
    if (auto c = input_.CursorPosition()) {
      // The terminal cursor is placed relative to the input, which sits below the two fixed rows
      // and, outside inline mode, below the viewport as well.
      int top = inline_ ? 2 : viewport_.Height() + 2;
      f.cursor = Cursor{c->x, c->y + top};
    }
    return f;
  }

 private:
  Cmd key(const KeyMsg& k) {
    const std::string& n = k.name;
    if (n == "ctrl+c") return Quit();
    if (n == "ctrl+z") return Suspend();
    if (n == "ctrl+t") throw std::runtime_error("the exception key");
    // ctrl+t throws out of Update and ctrl+g aborts the process, so the demo can end in either of
    // these ways.
    if (n == "ctrl+g") std::abort();
    if (n == "ctrl+o") return lines_.empty() ? nullptr : SetClipboard(lines_.back());
    if (n == "ctrl+s") {
      spinning_ = !spinning_;
      return spinning_ ? spinner_.Tick() : nullptr;
    }
    if (n == "ctrl+e") {
      auto cmd = std::make_shared<proc::Cmd>(proc::Shell(base::env::Get("TW_DEMO_EXEC")));
      // The shell command comes from TW_DEMO_EXEC; its error, or the lack of one, comes back as an
      // ExecDoneMsg.
      return Exec(cmd, [](base::Error err) -> Msg { return ExecDoneMsg{err}; });
    }
    if (n == "enter") return submit();
    return input_.Update(k);
  }

  Cmd submit() {
    std::string text = input_.Value();
    // The input is cleared even when it is empty, and an empty value then submits nothing.
    input_.Reset();
    if (text.empty()) return nullptr;
    lines_.push_back(text);
    // The whole list is copied into the viewport on each submit.
    viewport_.SetLines(lines_);
    // In inline mode the line is printed above the frame; outside it, the line is shown through
    // the viewport.
    return inline_ ? Println(text) : nullptr;
  }

  void describe(const Msg& msg) {
    if (const auto* k = msg.As<KeyMsg>()) {
      record("key " + k->String());
    } else if (const auto* m = msg.As<MouseMsg>()) {
      record("mouse " + m->String());
    } else if (const auto* p = msg.As<PasteMsg>()) {
      size_t lines = 1;
      // There is one line more than the number of newlines, so "a\nb" counts as 2.
      for (char c : p->text) lines += c == '\n';
      record("paste " + std::to_string(p->text.size()) + " bytes " + std::to_string(lines) +
             " lines");
    } else if (const auto* w = msg.As<WindowSizeMsg>()) {
      record("size " + std::to_string(w->width) + "x" + std::to_string(w->height));
    }
  }

  void record(const std::string& line) {
    lastLog_ = "log: " + line;
    if (logPath_.empty()) return;
    // Each record opens the file, appends to it and closes it, so earlier lines are already
    // written if the process aborts later.
    std::ofstream(logPath_, std::ios::app) << line << "\n";
  }

  bool inline_, mouse_;
  int width_ = 0, height_ = 0;
  TextArea input_;
  Viewport viewport_;
  Spinner spinner_;
  bool spinning_ = false;
  std::vector<std::string> lines_;
  std::string lastLog_, logPath_;
};

}  // namespace
}  // namespace tarnwick::tui

int main(int argc, char** argv) {
  using namespace tarnwick;
  bool inlineMode = false, mouse = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Unknown arguments are ignored.
    if (a == "--inline") inlineMode = true;
    if (a == "--mouse") mouse = true;
  }
  // If signal handling cannot be set up, the demo prints the error and exits with status 1 before
  // it touches the terminal.
  if (auto st = platform::InitSignals(); !st) {
    std::fprintf(stderr, "error: %s\n", st.error().message().c_str());
    return 1;
  }
  auto model = std::make_shared<tui::Demo>(inlineMode, mouse);
  tui::Program program(model);
  platform::SignalSubscription quitOnTerm = platform::SubscribeSignals([&](platform::Signal s) {
    // Returning false leaves any other signal unhandled here; SIGTERM becomes a normal quit.
    if (s != platform::Signal::kTerminate) return false;
    program.Quit();
    return true;
  });
  auto result = program.Run();
  if (!result) {
    std::fprintf(stderr, "error: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
