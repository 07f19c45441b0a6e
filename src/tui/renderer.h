// The frame renderer: turns frames into the bytes that bring the terminal from what it
// shows to what the frame says, and owns the terminal modes the program turns on.
//
// One buffered write per render; the cursor is hidden while drawing and shown only at a
// position the frame declares. The screen is never cleared to draw: only lines that
// differ from what the terminal shows are rewritten, each followed by erase-to-end-of-
// line, and rows below a shorter frame are erased. Lines are cut to the terminal width by
// display width, and only SGR escapes of a line reach the terminal: every other escape and
// control character is dropped, so text from outside cannot move the cursor or change the
// terminal. A frame taller than the terminal keeps its last rows.
//
// Inline (not on the alternate screen) the renderer tracks the rows it drew and redraws
// them in place; Println erases the frame, writes lines into the scroll-back and draws
// the frame again below them. Not thread-safe: the program's update thread owns it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/frame.h"

namespace tarnwick::tui {

struct RendererOptions {
  bool bracketedPaste = true;
  bool keyboardEnhancement = true;
  bool synchronizedOutput = false;  // CSI ?2026 h/l around each frame
};

class Renderer {
 public:
  using Writer = std::function<void(std::string_view)>;
  explicit Renderer(Writer write, RendererOptions opts = {});

  /// Turns the session modes on (bracketed paste, keyboard enhancement) and hides the
  /// cursor; the modes of frames follow with each render.
  void Start();
  /// Leaves every mode (alternate screen, mouse, bracketed paste, keyboard enhancement,
  /// hidden cursor) and, inline, moves the cursor below the frame. The next Start and
  /// Render draw everything anew.
  void Leave();
  /// The bytes that leave the modes on now, for a restore that cannot ask the renderer.
  std::string RestoreSequence() const;

  /// The terminal's size; 0 means unknown (no cutting, no height limit). Repaints fully.
  void Resize(int width, int height);
  /// Draws the frame.
  void Render(const Frame& frame);
  /// Draws the last frame again in full at the next Render (or now, with RepaintNow).
  void Repaint() { full_ = true; }
  void RepaintNow();
  /// On the alternate screen: every line redrawn, without erasing the screen. Inline:
  /// the screen is erased and the frame drawn at the top. Takes effect now.
  void ClearScreen();
  /// Inline: the lines go into the scroll-back above the frame. Ignored on the alternate
  /// screen.
  void Println(const std::vector<std::string>& lines);
  /// Writes bytes of the program's own (OSC 52) as they are.
  void WriteRaw(std::string_view bytes) { write_(bytes); }

  const Frame& LastFrame() const { return last_; }
  bool AltScreen() const { return alt_; }

 private:
  std::vector<std::string> prepare(const Frame& f, std::optional<Cursor>& cursor) const;
  void draw(std::string& out, const Frame& f);
  void drawAlt(std::string& out, const std::vector<std::string>& lines);
  void drawInline(std::string& out, const std::vector<std::string>& lines);
  void placeCursor(std::string& out, const std::optional<Cursor>& c);
  void eraseInline(std::string& out);
  void switchModes(std::string& out, const Frame& f);

  Writer write_;
  RendererOptions opts_;
  int width_ = 0, height_ = 0;
  bool started_ = false;
  bool alt_ = false;
  bool everAlt_ = false;  // the alternate screen was erased on its first entry
  MouseMode mouse_ = MouseMode::kNone;
  bool cursorShown_ = true;
  std::vector<std::string> shown_;  // the lines the terminal shows now
  int cursorRow_ = 0;               // inline: the frame row the cursor is on
  bool full_ = true;
  Frame last_;
};

/// A line made safe and fit for the terminal: SGR escapes kept (and a reset added at the
/// end when it had any), every other escape and control character dropped, tabs expanded
/// to stops of 4, invalid UTF-8 shown as U+FFFD, and cut to width cells (no cut when
/// width is 0 or less) without splitting a cluster.
std::string SanitizeLine(std::string_view line, int width);

}  // namespace tarnwick::tui
