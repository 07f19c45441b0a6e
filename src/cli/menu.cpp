/*
 * Draws the pick-one and tick-many menus straight onto a terminal descriptor and reads raw key
 * bytes from another. Menu holds one call's state: the items, the tick per item, the search query,
 * the indices that pass the filter, and the cursor and scroll offset inside those indices. Run
 * switches the input to raw mode, draws once, and feeds each read either to normalKey or to
 * searchKey until one of them returns an outcome. Every change redraws the whole block in place by
 * moving up the number of lines the previous draw wrote. TerminalModeGuard keeps the original
 * termios in heap state that a signal handler can reach.
 */
#include "cli/menu.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "cli/render/style.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "style/width.h"
#include "tui/renderer.h"

namespace tarnwick::cli {

namespace {

// A carriage return followed by erase-to-end-of-line, so each redrawn line overwrites what was
// there before.
constexpr std::string_view kLineStart = "\r\x1b[K";
constexpr std::string_view kCRLF = "\r\n";

// ASCII-only lowercasing; bytes outside A-Z, including multi-byte UTF-8, pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Pads with blanks to n code points; longer names stay whole.
std::string padPoints(std::string_view s, size_t n) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "é" is two
  // bytes but counts as one point.
  size_t points = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++points;
  }
  std::string out(s);
  if (points < n) out.append(n - points, ' ');
  return out;
}

// One menu call: its state, its drawing and its keys.
class Menu {
 public:
  // ticks_ has one flag per item, indexed by position in items, not by visible row. Every item
  // starts visible.
  Menu(std::string_view title, const std::vector<menuItem>& items, bool many, int in, int out)
      : title_(title), items_(items), many_(many), in_(in), out_(out), ticks_(items.size()) {
    visible_ = filterIndices(items_, "");
  }

  // The chosen indices (one for selectOne) or the error that ended the call.
  std::expected<std::vector<size_t>, base::Error> Run() {
    // The guard is built before raw mode, so it saves the mode from before the call. Being
    // declared first, it is destroyed after raw.
    TerminalModeGuard guard(in_);
    platform::RawMode raw(/*keepOutput=*/true);
    if (auto st = raw.Enter(in_); !st) return std::unexpected(st.error());
    // A signal that ends the process (SIGQUIT, SIGUSR1 …) puts the saved mode back first.
    platform::ArmEmergencyRestore(out_, "");
    // The destructor runs on every return from Run, including error returns from the read loop.
    struct disarm {
      ~disarm() { platform::DisarmEmergencyRestore(); }
    } disarmOnReturn;
    height_ = termHeight(in_);
    width_ = termWidth(in_);
    draw();
    for (;;) {
      char buf[8];
      // One read is taken as one key. An arrow key's escape sequence has to arrive in a single
      // read for the starts_with checks to match it.
      auto n = platform::ReadSome(in_, buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      // A zero-byte read, for example because the input was closed, ends the menu with ErrEOF.
      if (*n == 0) return std::unexpected(base::ErrEOF());
      std::optional<Outcome> done = searching_ ? searchKey(std::string_view(buf, *n))
                                               : normalKey(std::string_view(buf, *n));
      if (!done) continue;
      // Moves below the drawing before returning, so the last frame stays on screen and later
      // output starts on a fresh line.
      write(kCRLF);
      (void)raw.Restore();
      return *done;
    }
  }

 private:
  using Outcome = std::expected<std::vector<size_t>, base::Error>;

  // Returns the shared error value, so callers can match it with base::Is.
  std::optional<Outcome> cancel() { return Outcome(std::unexpected(errSelectionCancelled())); }

  // Enter: the cursor row for selectOne, every tick for selectMany; nothing when neither
  // has anything to give.
  std::optional<Outcome> enter() {
    if (!many_) {
      // With an empty filter there is no cursor row to return, so Enter is ignored.
      if (visible_.empty()) return std::nullopt;
      return Outcome(std::vector<size_t>{visible_[cursor_]});
    }
    // Ticks are collected over all items, so a row hidden by the current query still counts if it
    // was ticked earlier. The result comes out in ascending order.
    std::vector<size_t> ticked;
    for (size_t i = 0; i < ticks_.size(); ++i) {
      if (ticks_[i]) ticked.push_back(i);
    }
    if (ticked.empty()) return std::nullopt;
    return Outcome(std::move(ticked));
  }

  void toggle() {
    if (visible_.empty()) return;
    // Flips the tick of the item under the cursor, mapped through visible_ to its index in items.
    ticks_[visible_[cursor_]] = !ticks_[visible_[cursor_]];
    draw();
  }

  void move(int delta) {
    if (visible_.empty()) return;
    // The cursor stops at both ends of the visible list; it does not wrap around.
    if (delta < 0 && cursor_ > 0) --cursor_;
    if (delta > 0 && cursor_ + 1 < visible_.size()) ++cursor_;
    draw();
  }

  void setQuery(std::string q) {
    query_ = std::move(q);
    // Refilters from the full list and puts the cursor and scroll back at the top.
    visible_ = filterIndices(items_, query_);
    cursor_ = offset_ = 0;
    draw();
  }

  std::optional<Outcome> normalKey(std::string_view in) {
    // Byte 3 is Ctrl-C, which arrives as a byte because the terminal is in raw mode. 'q' cancels
    // only outside search, where it is not query text.
    const char b = in[0];
    if (b == 3 || b == 'q') return cancel();
    if (b == '\r' || b == '\n') return enter();
    if (b == '/') {
      searching_ = true;
      setQuery("");
    } else if (b == ' ' && many_) {
      toggle();
    } else if (in.starts_with("\x1b[A") || b == 'k') {
      move(-1);
    } else if (in.starts_with("\x1b[B") || b == 'j') {
      move(1);
    }
    return std::nullopt;
  }

  std::optional<Outcome> searchKey(std::string_view in) {
    // Made unsigned so bytes of 128 and above fail the printable range check below and are
    // dropped.
    const unsigned char b = static_cast<unsigned char>(in[0]);
    if (b == 3) return cancel();
    if (b == '\r' || b == '\n') return enter();
    // Escape leaves search and clears the query. An arrow key also starts with byte 27, so it ends
    // search as well.
    if (b == 27) {
      searching_ = false;
      setQuery("");
    } else if (b == 8 || b == 127) {
      if (!query_.empty()) setQuery(query_.substr(0, query_.size() - 1));
    } else if (b == ' ' && many_) {
      toggle();
    } else if (b >= 32 && b <= 126) {
      setQuery(query_ + static_cast<char>(b));
    }
    return std::nullopt;
  }

  // A line never wider than the terminal less one cell: each redraw moves up by logical
  // lines, so a line that wrapped would leave a stale line behind every time. Rows and the
  // title line alike (a long title with its key hint wraps as easily as a row).
  std::string fit(std::string row) const {
    row = outsideText(row);
    // One cell is kept free. At width 80, a row wider than 79 cells is cut to 78 cells and
    // followed by "…".
    const int room = width_ - 1;
    // A terminal too narrow for any room gets the row uncut.
    if (room < 1 || style::Width(row) <= room) return row;
    return style::Cut(row, room - 1) + "…";
  }

  std::string row(size_t vis) const {
    const menuItem& it = items_[visible_[vis]];
    std::string box;
    if (many_) box = std::string(ticks_[visible_[vis]] ? "[x]" : "[ ]") + " ";
    // Names are padded to 14 points in tick mode, to make room for the checkbox, and to 10
    // otherwise.
    const std::string name = padPoints(outsideText(it.name), many_ ? 14 : 10);
    const std::string desc = outsideText(it.desc);
    // The cursor row is wrapped in reverse video, including a trailing blank, so the highlight
    // extends past the description.
    if (vis == cursor_) return reverse(" ❯ " + box + name + " " + desc + " ");
    return "   " + box + name + " " + dim(desc);
  }

  // The more-above and more-below lines end with a bare line feed instead of CRLF; each line still
  // starts with a carriage return.
  void line(std::string& s, std::string_view content, bool lfOnly = false) const {
    s.append(kLineStart).append(content).append(lfOnly ? "\n" : kCRLF);
  }

  void draw() {
    const Messages& m = i18n::Active();
    // The fixed lines are the title, a blank line, more-above and more-below; search mode adds the
    // search bar.
    const int fixed = searching_ ? 5 : 4;
    // For example, a 24-row terminal outside search allows 20 item rows. At least one row is
    // always kept.
    const size_t maxViewport = static_cast<size_t>(std::max(1, height_ - fixed));
    const size_t n = visible_.size();
    const size_t window = std::min(n, maxViewport);
    // Keeps the cursor inside the window. With a window of 20 rows and the cursor moved to 25,
    // offset becomes 6 and rows 6 to 25 are shown.
    if (cursor_ < offset_) offset_ = cursor_;
    if (cursor_ >= offset_ + window) offset_ = cursor_ + 1 - window;
    if (n == 0) offset_ = 0;
    const size_t end = std::min(offset_ + window, n);

    std::string s;
    // Moves up over the previous frame so the new frame overwrites it; the first draw has nothing
    // to move over.
    if (linesDrawn_ > 0) s += "\x1b[" + std::to_string(linesDrawn_) + "A";
    std::string_view hint = searching_ ? m.SelectSearchHint
                                       : (many_ ? m.SelectManyHint : m.SelectOneHint);
    line(s, fit(accent("▌") + " " + bold(title_) + "  " + dim(hint)));
    line(s, "");
    if (searching_) {
      s.append(kLineStart);
      // renderSearchBar ends its own line, so this line does not go through line().
      renderSearchBar(s, query_);
    }
    if (n > 0 && offset_ > 0) {
      line(s, dim(i18n::Format(m.SelectMoreAboveFmt, offset_)), true);
    } else {
      line(s, "");
    }
    for (size_t i = 0; i < window; ++i) {
      line(s, offset_ + i < end ? fit(row(offset_ + i)) : "");
    }
    if (n > 0 && end < n) {
      line(s, dim(i18n::Format(m.SelectMoreBelowFmt, n - end)), true);
    } else {
      line(s, "");
    }
    // Clears everything below the new frame, which removes leftovers when the frame shrinks, for
    // example after filtering.
    s += "\x1b[J";
    // Must equal the number of lines written above, or the next redraw would move up to the wrong
    // row.
    linesDrawn_ = static_cast<size_t>(fixed) + window;
    write(s);
  }

  void write(std::string_view s) const { (void)platform::WriteAll(out_, s); }

  using Messages = i18n::Messages;

  std::string title_;
  // Held by reference: the items must outlive the call, which holds because a Menu exists only
  // inside selectOne or selectMany.
  const std::vector<menuItem>& items_;
  bool many_;
  int in_, out_;
  std::vector<bool> ticks_;
  bool searching_ = false;
  std::string query_;
  // The positions in items_ that pass the current query; cursor_ and offset_ index this list.
  std::vector<size_t> visible_;
  size_t cursor_ = 0, offset_ = 0, linesDrawn_ = 0;
  // Placeholders until Run reads the real terminal size; the size is read once per call.
  int height_ = 24, width_ = 80;
};

}  // namespace

const base::Error& errSelectionCancelled() {
  // A single static instance, so base::Is can recognise cancellation returned by any menu.
  static const base::Error err = base::NewError("selection cancelled");
  return err;
}

std::expected<size_t, base::Error> selectOne(std::string_view title,
                                             const std::vector<menuItem>& items, int in,
                                             int out) {
  auto r = Menu(title, items, false, in, out).Run();
  if (!r) return std::unexpected(r.error());
  // A pick-one menu returns an outcome only from enter(), which always yields exactly one index,
  // so front() is that index.
  return r->front();
}

std::expected<std::vector<size_t>, base::Error> selectMany(std::string_view title,
                                                           const std::vector<menuItem>& items,
                                                           int in, int out) {
  return Menu(title, items, true, in, out).Run();
}

std::vector<size_t> filterIndices(const std::vector<menuItem>& items, std::string_view query) {
  std::vector<size_t> out;
  const std::string q = lower(query);
  for (size_t i = 0; i < items.size(); ++i) {
    // An empty query keeps every item; otherwise the query may match the name or the description.
    if (q.empty() || lower(items[i].name).find(q) != std::string::npos ||
        lower(items[i].desc).find(q) != std::string::npos) {
      out.push_back(i);
    }
  }
  return out;
}

std::vector<menuItem> filterMenuItems(const std::vector<menuItem>& items, std::string_view query) {
  std::vector<menuItem> out;
  for (size_t i : filterIndices(items, query)) out.push_back(items[i]);
  return out;
}

std::string outsideText(std::string_view text) { return tui::SanitizeLine(text, 0); }

int termHeight(int fd) {
  auto size = platform::TerminalSize(fd);
  // A failed size query or a non-positive row count falls back to 24.
  if (!size || size->rows < 1) return 24;
  return size->rows;
}

int termWidth(int fd) {
  auto size = platform::TerminalSize(fd);
  if (!size || size->cols < 1) return 80;
  return size->cols;
}

void renderSearchBar(std::string& out, std::string_view query) {
  out.append(accent("🔍")).append(" ").append(query).append("_\n");
}

struct TerminalModeGuard::State {
  int fd = -1;
  bool saved = false;
  struct termios mode {};
  platform::SignalSubscription sub;
};

TerminalModeGuard::TerminalModeGuard(int fd) : state_(new State) {
  state_->fd = fd;
  // The signal handler is installed only if the current mode could be read; otherwise the guard
  // does nothing.
  state_->saved = ::tcgetattr(fd, &state_->mode) == 0;
  if (!state_->saved) return;
  // The lambda captures the raw State pointer. This is valid because the destructor cancels the
  // subscription before the State is deleted.
  State* st = state_;
  state_->sub = platform::SubscribeSignals([st](platform::Signal) {
    ::tcsetattr(st->fd, TCSANOW, &st->mode);
    return false;  // the signal keeps its default effect
  });
}

TerminalModeGuard::~TerminalModeGuard() {
  // The subscription is cancelled before the State is deleted, so a handler running now cannot
  // touch freed memory.
  state_->sub.Cancel();
  delete state_;
}

void TerminalModeGuard::Restore() {
  // Restores the saved mode only if it was read; a guard whose tcgetattr failed does nothing here.
  if (state_->saved) ::tcsetattr(state_->fd, TCSANOW, &state_->mode);
}

}  // namespace tarnwick::cli
