// A small terminal emulator for tests: applies what a program writes (printable clusters
// with autowrap, CR, LF, BS, cursor moves, erases, SGR, the alternate screen and the
// private modes the UI uses) to a grid of cells, keeps the main screen's scroll-back,
// and counts what tests care about (whole-screen erases, bytes). Header-only so that a
// test binary needs only the styling library for widths.
#pragma once

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "style/sgr.h"
#include "style/width.h"

namespace tarnwick::testsupport {

// Cursor position, pending wrap and SGR state are shared by both screens, but each screen has its
// own grid; only the main screen feeds the scroll-back.
class TermEmulator {
 public:
  struct Cell {
    std::string text = " ";  // "" for the right half of a wide character
    std::string attr;        // the SGR state as one canonical sequence; "" for none
    bool operator==(const Cell&) const = default;
  };

  TermEmulator(int width, int height) : w_(width), h_(height) {
    main_ = blank(h_);
    alt_ = blank(h_);
  }

  // Bytes are appended to pending_ first, so an escape sequence split across two calls is applied
  // only once its last byte arrives.
  void Feed(std::string_view bytes) {
    bytesFed_ += bytes.size();
    pending_ += bytes;
    size_t i = 0;
    while (i < pending_.size()) {
      if (pending_[i] == '\x1b') {
        size_t n = style::EscapeLength(pending_, i);
        // An escape that reaches the end of the buffer may still be cut short; it stays in
        // pending_ until complete() accepts it, and the loop stops there.
        if (i + n >= pending_.size() && !complete(std::string_view(pending_).substr(i, n))) break;
        escape(std::string_view(pending_).substr(i, n));
        i += n;
        continue;
      }
      style::Segmenter seg(std::string_view(pending_).substr(i));
      style::Segment s;
      seg.Next(s);
      cluster(s);
      i += s.text.size();
    }
    // Only the consumed prefix is dropped; an incomplete trailing escape waits for the next Feed.
    pending_.erase(0, i);
  }

  int Width() const { return w_; }
  int Height() const { return h_; }
  int CursorX() const { return x_; }
  int CursorY() const { return y_; }
  bool CursorVisible() const { return cursorVisible_; }
  bool AltScreen() const { return inAlt_; }
  // Mouse reporting counts as on only when both 1002 and 1006 are set; MouseAny catches a
  // half-enabled state.
  bool MouseOn() const { return mouse1002_ && mouse1006_; }
  bool MouseAny() const { return mouse1002_ || mouse1006_; }
  bool BracketedPaste() const { return paste_; }
  int KeyboardDepth() const { return keyboardDepth_; }
  int WholeScreenErases() const { return screenErases_; }
  size_t BytesFed() const { return bytesFed_; }
  const std::vector<std::string>& Scrollback() const { return scrollback_; }
  // Reads the visible screen, the alternate one while it is active.
  const Cell& At(int x, int y) const {
    return grid()[static_cast<size_t>(y)][static_cast<size_t>(x)];
  }

  /// The text of row y with trailing blanks removed.
  std::string Row(int y) const { return rowText(grid()[static_cast<size_t>(y)]); }
  /// Every row, trailing blanks removed.
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (int y = 0; y < h_; ++y) out.push_back(Row(y));
    return out;
  }
  /// Cells of the visible screen, for exact comparisons including attributes.
  const std::vector<std::vector<Cell>>& Grid() const { return grid(); }

 private:
  using Grid_ = std::vector<std::vector<Cell>>;

  Grid_ blank(int rows) const {
    return Grid_(static_cast<size_t>(rows), std::vector<Cell>(static_cast<size_t>(w_)));
  }
  Grid_& grid() { return inAlt_ ? alt_ : main_; }
  const Grid_& grid() const { return inAlt_ ? alt_ : main_; }

  static std::string rowText(const std::vector<Cell>& row) {
    std::string s;
    for (const Cell& c : row) s += c.text;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

  // A CSI needs more than its two introducer bytes and a final byte in 0x40–0x7E: "\x1b[" is
  // incomplete, "\x1b[2J" ends at 'J' (0x4A). String sequences end with BEL or ESC backslash; any
  // other escape is complete at two bytes.
  static bool complete(std::string_view esc) {
    if (esc.size() < 2) return false;
    char k = esc[1];
    if (k == '[') {
      auto f = static_cast<unsigned char>(esc.back());
      return esc.size() > 2 && f >= 0x40 && f <= 0x7E;
    }
    if (k == ']' || k == 'P' || k == '_' || k == '^' || k == 'X')
      return esc.back() == '\a' || (esc.size() >= 4 && esc.substr(esc.size() - 2) == "\x1b\\");
    return true;
  }

  // At the bottom row the screen scrolls: the top row's text, trailing blanks dropped, goes to the
  // scroll-back unless the alternate screen is active, and a blank row is appended.
  void lineFeed() {
    if (y_ < h_ - 1) {
      ++y_;
      return;
    }
    Grid_& g = grid();
    if (!inAlt_) scrollback_.push_back(rowText(g[0]));
    g.erase(g.begin());
    g.push_back(std::vector<Cell>(static_cast<size_t>(w_)));
  }

  // Makes cell x a plain cell: a wide character covering it is broken, its other half
  // left blank, as terminals do.
  void breakWide(int x) {
    auto& row = grid()[static_cast<size_t>(y_)];
    // An empty text marks the right half of a wide character, so its left half at x-1 is cleared;
    // otherwise, if x is a left half, its right half at x+1 is cleared.
    if (row[static_cast<size_t>(x)].text.empty() && x > 0) {
      row[static_cast<size_t>(x) - 1] = Cell{};
    } else if (x + 1 < w_ && row[static_cast<size_t>(x) + 1].text.empty()) {
      row[static_cast<size_t>(x) + 1] = Cell{};
    }
  }

  void put(int x, const std::string& text, int cw) {
    auto& row = grid()[static_cast<size_t>(y_)];
    breakWide(x);
    // A wide character covers two cells, so the second one must also be freed: writing one at x=3
    // over a wide character at 4–5 clears cell 5.
    if (cw == 2 && x + 1 < w_) breakWide(x + 1);
    row[static_cast<size_t>(x)] = Cell{text, attr_.Sequence()};
    if (cw == 2 && x + 1 < w_) row[static_cast<size_t>(x) + 1] = Cell{"", attr_.Sequence()};
  }

  void cluster(const style::Segment& s) {
    auto b = static_cast<unsigned char>(s.text[0]);
    if (s.text == "\r") {
      x_ = 0;
      wrap_ = false;
      return;
    }
    if (s.text == "\n" || s.text == "\r\n") {
      if (s.text == "\r\n") x_ = 0;
      wrap_ = false;
      lineFeed();
      return;
    }
    if (s.text == "\b") {
      if (x_ > 0) --x_;
      wrap_ = false;
      return;
    }
    // CR, LF, CRLF and BS are handled above; every other C0 control and DEL is dropped without
    // moving the cursor.
    if (b < 0x20 || b == 0x7F) return;  // BEL and other controls do nothing here
    int cw = s.width;
    // A zero-width cluster joins the cell left of the cursor; in column 0 it is discarded.
    if (cw == 0) {
      if (x_ > 0) grid()[static_cast<size_t>(y_)][static_cast<size_t>(x_) - 1].text += s.text;
      return;
    }
    // Wrapping is deferred: after the last column is written the cursor stays there with wrap_
    // set, and the next printable cluster moves to a new line first. A wide character that no
    // longer fits also wraps, e.g. width 10 at x=9: 9+2 > 10.
    if (wrap_ || x_ + cw > w_) {
      x_ = 0;
      wrap_ = false;
      lineFeed();
    }
    put(x_, std::string(s.text), cw);
    x_ += cw;
    // With width 80, a character put at column 79 makes x_ 80, which is pulled back to 79 with the
    // wrap pending.
    if (x_ >= w_) {
      x_ = w_ - 1;
      wrap_ = true;
    }
  }

  // Always returns at least one value. An empty field takes def: "5;;3" with def 1 gives {5,1,3}.
  // A field from_chars cannot read also keeps def, since from_chars leaves v unchanged on failure.
  static std::vector<int> params(std::string_view p, int def) {
    std::vector<int> out;
    size_t start = 0;
    for (;;) {
      size_t semi = p.find(';', start);
      std::string_view f = p.substr(start, semi == std::string_view::npos ? semi : semi - start);
      int v = def;
      if (!f.empty()) std::from_chars(f.data(), f.data() + f.size(), v);
      out.push_back(v);
      if (semi == std::string_view::npos) return out;
      start = semi + 1;
    }
  }

  void eraseCells(int y, int from, int to) {
    auto& row = grid()[static_cast<size_t>(y)];
    // The range is half-open and clamped to the row, so callers may pass x_+1 or w_.
    for (int x = std::max(from, 0); x < std::min(to, w_); ++x) row[static_cast<size_t>(x)] = Cell{};
  }

  void privateMode(int mode, bool on) {
    switch (mode) {
      case 25:
        cursorVisible_ = on;
        break;
      case 1049:
        // Setting an already active state does nothing. Entering saves the cursor and starts from
        // a blank alternate grid; leaving restores the cursor over the untouched main grid.
        if (on == inAlt_) break;
        if (on) {
          savedX_ = x_;
          savedY_ = y_;
          alt_ = blank(h_);
          inAlt_ = true;
        } else {
          inAlt_ = false;
          x_ = savedX_;
          y_ = savedY_;
        }
        wrap_ = false;
        break;
      case 1002:
        mouse1002_ = on;
        break;
      case 1006:
        mouse1006_ = on;
        break;
      case 2004:
        paste_ = on;
        break;
      default:
        break;
    }
  }

  void escape(std::string_view e) {
    if (e.size() < 2) return;
    // The literal is split so that the '7' is not read as part of the \x1b hex escape; ESC 7 and
    // ESC 8 save and restore the cursor.
    if (e ==
        "\x1b"
        "7") {
      savedX_ = x_;
      savedY_ = y_;
      return;
    }
    if (e ==
        "\x1b"
        "8") {
      x_ = savedX_;
      y_ = savedY_;
      return;
    }
    if (e[1] != '[') return;  // OSC, DCS and the rest change nothing on the grid
    char final = e.back();
    // The body excludes the "\x1b[" introducer and the final byte.
    std::string_view body = e.substr(2, e.size() - 3);
    // For these marked forms only '?' modes and the keyboard push ('>u') and pop ('<u') are
    // applied. The pop never goes below zero, and their parameters are ignored.
    if (!body.empty() && (body[0] == '?' || body[0] == '>' || body[0] == '<')) {
      char marker = body[0];
      std::vector<int> p = params(body.substr(1), 0);
      if (marker == '?' && (final == 'h' || final == 'l')) {
        for (int m : p) privateMode(m, final == 'h');
      } else if (marker == '>' && final == 'u') {
        ++keyboardDepth_;
      } else if (marker == '<' && final == 'u') {
        keyboardDepth_ = std::max(keyboardDepth_ - 1, 0);
      }
      return;
    }
    // Erase and SGR parameters default to 0, cursor moves to 1; n is at least 1, so "\x1b[0A"
    // still moves one row.
    std::vector<int> p = params(body, final == 'J' || final == 'K' || final == 'm' ? 0 : 1);
    int n = std::max(p[0], 1);
    switch (final) {
      case 'A':
        y_ = std::max(y_ - n, 0);
        break;
      case 'B':
        y_ = std::min(y_ + n, h_ - 1);
        break;
      case 'C':
        x_ = std::min(x_ + n, w_ - 1);
        break;
      case 'D':
        x_ = std::max(x_ - n, 0);
        break;
      case 'G':
        x_ = std::clamp(n - 1, 0, w_ - 1);
        break;
      case 'H':
      case 'f':
        y_ = std::clamp(n - 1, 0, h_ - 1);
        // Positions are 1-based and clamped: "\x1b[5;10H" puts the cursor on row 4, column 9;
        // "\x1b[H" goes to 0,0.
        x_ = std::clamp((p.size() > 1 ? std::max(p[1], 1) : 1) - 1, 0, w_ - 1);
        break;
      case 'J':
        if (p[0] == 0) {
          eraseCells(y_, x_, w_);
          for (int y = y_ + 1; y < h_; ++y) eraseCells(y, 0, w_);
        } else if (p[0] == 1) {
          for (int y = 0; y < y_; ++y) eraseCells(y, 0, w_);
          // The erase includes the cursor's own cell.
          eraseCells(y_, 0, x_ + 1);
        } else {
          // Every mode other than 0 and 1 (2, or also 3) clears the whole visible screen and is
          // counted.
          ++screenErases_;
          for (int y = 0; y < h_; ++y) eraseCells(y, 0, w_);
        }
        break;
      case 'K':
        if (p[0] == 0) eraseCells(y_, x_, w_);
        if (p[0] == 1) eraseCells(y_, 0, x_ + 1);
        if (p[0] == 2) eraseCells(y_, 0, w_);
        break;
      case 'm':
        attr_.Apply(e);
        return;  // attributes leave a pending wrap pending
      default:
        break;
    }
    // Every other CSI, including unknown ones, cancels a pending wrap.
    wrap_ = false;
  }

  int w_, h_;
  Grid_ main_, alt_;
  bool inAlt_ = false;
  // x_ stays within 0..w_-1 and y_ within 0..h_-1.
  int x_ = 0, y_ = 0, savedX_ = 0, savedY_ = 0;
  bool wrap_ = false;
  bool cursorVisible_ = true;
  bool mouse1002_ = false, mouse1006_ = false, paste_ = false;
  int keyboardDepth_ = 0;
  int screenErases_ = 0;
  size_t bytesFed_ = 0;
  style::SgrState attr_;
  std::vector<std::string> scrollback_;
  // Holds an unfinished escape sequence between Feed calls.
  std::string pending_;
};

}  // namespace tarnwick::testsupport
