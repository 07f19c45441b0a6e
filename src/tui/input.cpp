/*
 * Turns raw terminal bytes into key, mouse and paste events. Feed passes each byte to step, which
 * picks a handler by state_ (ground, Esc, CSI, SS3 or control string); a held partial UTF-8
 * character takes bytes before any of these. While a bracketed paste is open, paste takes whole
 * runs of bytes until the end marker. Finished sequences become KeyMsg, MouseMsg or PasteMsg
 * values queued in out_, which Feed and Flush swap out and return. Flush settles what a pause
 * leaves unfinished, and alt_ carries a preceding Esc into the alt modifier of the next key.
 */
#include "tui/input.h"

#include <charconv>

#include "base/text.h"

namespace tarnwick::tui {
namespace {

constexpr unsigned char kEscByte = 0x1B;
// Upper bound on the bytes of one CSI parameter string; once it is reached, csi sets overflow_ and
// the sequence is read to its final byte but dropped.
constexpr size_t kMaxParams = 256;
// The end marker of a bracketed paste, which paste searches for in the bytes it has collected.
constexpr std::string_view kPasteEnd = "\x1b[201~";
// The Caps Lock and Num Lock bits of the protocol's modifier value; modsFromParam strips them.
constexpr uint8_t kLockBits = 64 | 128;

struct ModName {
  uint8_t bit;
  const char* name;
};
// The order of the prefixes in KeyMsg::name, which is not bit order: mods 5 (shift|ctrl) gives
// "ctrl+shift+".
constexpr ModName kModOrder[] = {{kModCtrl, "ctrl"}, {kModAlt, "alt"},     {kModShift, "shift"},
                                 {kModMeta, "meta"}, {kModHyper, "hyper"}, {kModSuper, "super"}};

// Splits "a;b;c" into numbers (sub-parameters after ':' kept apart by the caller); an
// empty or unreadable field is def.
std::vector<int> numbers(std::string_view s, int def) {
  std::vector<int> out;
  size_t start = 0;
  for (;;) {
    size_t semi = s.find(';', start);
    std::string_view f = s.substr(start, semi == std::string_view::npos ? semi : semi - start);
    // Sub-parameters are cut off, so "97:65" reads as 97.
    f = f.substr(0, f.find(':'));
    int v = def;
    if (!f.empty()) {
      auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
      // Trailing junk ("12a") or a value out of int range also falls back to def.
      if (ec != std::errc() || ptr != f.data() + f.size()) v = def;
    }
    out.push_back(v);
    // Even an empty string yields one def value, so callers can always read element 0; "1;;x" with
    // def 1 gives [1,1,1].
    if (semi == std::string_view::npos) return out;
    start = semi + 1;
  }
}

// The sub-parameters of the first field ("code:shifted:base").
std::vector<int> firstFieldParts(std::string_view s) {
  std::string_view f = s.substr(0, s.find(';'));
  std::vector<int> out;
  size_t start = 0;
  for (;;) {
    size_t colon = f.find(':', start);
    std::string_view part =
        f.substr(start, colon == std::string_view::npos ? colon : colon - start);
    int v = 0;
    // An unreadable part stays 0, and there is always at least one part: "97:65;2" gives [97,65]
    // and "97::98" gives [97,0,98].
    if (!part.empty()) std::from_chars(part.data(), part.data() + part.size(), v);
    out.push_back(v);
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

// The modifier parameter (1 + bits) as bits, lock bits dropped.
uint8_t modsFromParam(int p) {
  // 0 or a missing value and 1 both mean no modifiers. 6 gives 5 (shift|ctrl), and 66 gives 65,
  // which becomes 1 (shift) once the lock bits are masked.
  if (p <= 1 || p > 256) return 0;
  return static_cast<uint8_t>((p - 1) & 0xFF & ~kLockBits);
}

// Control codes with a name of their own (the rest are ctrl+letter).
const char* namedControl(int code) {
  switch (code) {
    case 0x0D:
      return "enter";
    case 0x09:
      return "tab";
    case 0x1B:
      return "esc";
    case 0x7F:
      return "backspace";
    default:
      return nullptr;
  }
}

// Numbers of "Esc [ n ~" sequences; 1 and 7 both map to home, and 4 and 8 both map to end.
const char* tildeKey(int code) {
  switch (code) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pgup";
    case 6:
      return "pgdown";
    case 11:
      return "f1";
    case 12:
      return "f2";
    case 13:
      return "f3";
    case 14:
      return "f4";
    case 15:
      return "f5";
    case 17:
      return "f6";
    case 18:
      return "f7";
    case 19:
      return "f8";
    case 20:
      return "f9";
    case 21:
      return "f10";
    case 23:
      return "f11";
    case 24:
      return "f12";
    default:
      return nullptr;
  }
}

// The keys of CSI and SS3 sequences ending in a letter.
const char* letterKey(char final) {
  switch (final) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'E':
      return "begin";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return nullptr;
  }
}

// Keys of the keyboard protocol's private-use code points (keypad and the like).
const char* functionalKey(int code) {
  static const char* const kKeypad[] = {"0", "1", "2", "3", "4", "5", "6",     "7", "8",
                                        "9", ".", "/", "*", "-", "+", "enter", "="};
  // 17 consecutive code points index kKeypad by offset: 57399 is "0", 57414 is "enter" and 57415
  // is "=".
  if (code >= 57399 && code <= 57415) return kKeypad[code - 57399];
  switch (code) {
    case 57417:
      return "left";
    case 57418:
      return "right";
    case 57419:
      return "up";
    case 57420:
      return "down";
    case 57421:
      return "pgup";
    case 57422:
      return "pgdown";
    case 57423:
      return "home";
    case 57424:
      return "end";
    case 57425:
      return "insert";
    case 57426:
      return "delete";
    default:
      return nullptr;
  }
}

std::string encode(char32_t r) {
  std::string s;
  base::AppendRune(s, r);
  return s;
}

// Size of a UTF-8 sequence by its first byte, and whether b may follow prefix.
size_t utf8Length(unsigned char lead) {
  // A continuation byte, a C0 or C1 lead (which would be overlong) or F5 and above gives 0,
  // meaning the byte cannot start a character.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}
bool validNext(std::string_view prefix, unsigned char b) {
  auto lead = static_cast<unsigned char>(prefix[0]);
  unsigned char lo = 0x80, hi = 0xBF;
  // Only the second byte has a narrower range: after E0 it must be at least A0 (no overlong
  // forms), after ED at most 9F (no surrogates), after F0 at least 90, and after F4 at most 8F
  // (nothing beyond U+10FFFF).
  if (prefix.size() == 1) {
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  }
  return b >= lo && b <= hi;
}

std::string normalisePaste(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // A CR LF pair collapses to one LF: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      continue;
    }
    out += s[i];
  }
  return base::SanitizeUTF8(out);
}

}  // namespace

std::string KeyMsg::String() const {
  // A space has text " ", so its name "space" is returned; a ctrl key has empty text, so "ctrl+c"
  // is returned.
  if (text.empty() || text == " ") return name;
  return text;
}

std::string_view ActionName(MouseAction a) {
  switch (a) {
    case MouseAction::kPress:
      return "press";
    case MouseAction::kRelease:
      return "release";
    case MouseAction::kMotion:
      return "motion";
    case MouseAction::kWheel:
      return "wheel";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string_view ButtonName(MouseButton b) {
  static constexpr std::string_view kNames[] = {"none",     "left",      "middle",    "right",
                                                "wheelup",  "wheeldown", "wheelleft", "wheelright",
                                                "backward", "forward"};
  // Indexed by the enumerator's value; the table follows the enum's order from kNone to kForward.
  return kNames[static_cast<int>(b)];
}

std::string MouseMsg::String() const {
  return std::string(ActionName(action)) + " " + std::string(ButtonName(button)) + " " +
         std::to_string(x) + "," + std::to_string(y);
}

std::vector<InputEvent> InputDecoder::Feed(std::string_view bytes) {
  size_t i = 0;
  // The state is checked again for each byte because a "200~" sequence can open a paste partway
  // through the buffer. paste then takes the rest in one go and returns the index just after the
  // end marker.
  while (i < bytes.size()) {
    if (state_ == State::kPaste) {
      i = paste(bytes, i);
    } else {
      step(static_cast<unsigned char>(bytes[i++]));
    }
  }
  std::vector<InputEvent> out;
  // The swap hands the events back and leaves out_ empty for the next call.
  out.swap(out_);
  return out;
}

void InputDecoder::step(unsigned char b) {
  // While utf8_ holds part of a character, every byte goes to utf8 first, whatever state_ is.
  if (!utf8_.empty()) return utf8(b);
  switch (state_) {
    case State::kGround:
      return ground(b);
    case State::kEscape:
      return escape(b);
    case State::kCsi:
      return csi(b);
    case State::kSs3:
      return ss3(b);
    case State::kString:
    case State::kStringEsc:
      return controlString(b);
    // Paste bytes are taken by paste in Feed, not one byte at a time.
    case State::kPaste:
      return;
  }
}

std::vector<InputEvent> InputDecoder::Flush() {
  if (!utf8_.empty()) {
    bool alt = alt_;
    // One U+FFFD per held byte: a cut-off E2 82 gives two. Only the first of them can carry alt if
    // alt_ was set.
    for (size_t k = 0; k < utf8_.size(); ++k) emitCodepoint(base::kRuneError, alt ? kModAlt : 0);
    utf8_.clear();
    alt_ = false;
  }
  switch (state_) {
    case State::kEscape:
      // Esc Esc left pending gives "alt+esc"; a single Esc gives "esc".
      emitKey(alt_ ? kModAlt : 0, "esc", "");
      break;
    // An introducer with nothing after it was the user's Alt with that key; a control
    // string cut off by the pause is dropped, so typing goes on after it.
    case State::kCsi:
      // Only a bare "Esc [" becomes alt+[; a CSI cut off after some of its bytes is dropped.
      if (params_.empty() && intermediates_.empty()) emitCodepoint('[', kModAlt);
      break;
    case State::kSs3:
      emitCodepoint('O', kModAlt);
      break;
    case State::kString:
      // "Esc ]" with nothing after it becomes alt+].
      if (stringEmpty_) emitCodepoint(static_cast<unsigned char>(introducer_), kModAlt);
      break;
    default:
      break;
  }
  // An open paste survives a pause, so a gap in the middle of pasted text does not end it.
  if (state_ != State::kPaste) reset();
  std::vector<InputEvent> out;
  out.swap(out_);
  return out;
}

bool InputDecoder::Pending() const {
  // A paste is left out so the reader waits without a timeout during a paste, because Flush would
  // not end it anyway.
  return !utf8_.empty() || (state_ != State::kGround && state_ != State::kPaste);
}

// Leaves utf8_, paste_, introducer_ and stringEmpty_ as they are.
void InputDecoder::reset() {
  state_ = State::kGround;
  alt_ = false;
  params_.clear();
  intermediates_.clear();
  overflow_ = false;
}

void InputDecoder::emitKey(uint8_t mods, std::string base, std::string text) {
  KeyMsg k;
  k.mods = mods;
  for (const ModName& m : kModOrder) {
    if (mods & m.bit) {
      k.name += m.name;
      k.name += '+';
    }
  }
  k.name += base;
  // Text is kept only when no modifier other than shift is held: "shift+a" types "A", but "alt+a"
  // types nothing.
  if ((mods & ~kModShift) == 0) k.text = std::move(text);
  out_.emplace_back(std::move(k));
}

void InputDecoder::emitCodepoint(char32_t r, uint8_t mods) {
  if (r >= 0x80 && r <= 0x9F) return;  // C1 controls type nothing
  std::string text = encode(r);
  // ASCII capitals are reported as shift with the lower-case key: 'Y' gives name "shift+y" and
  // text "Y". Other letters are not changed.
  if (r >= 'A' && r <= 'Z') {
    emitKey(mods | kModShift, std::string(1, static_cast<char>(r - 'A' + 'a')), text);
  } else if (r == ' ') {
    emitKey(mods, "space", text);
  } else {
    // Other characters use the same string for name and text, for example "é", or U+FFFD for
    // broken input.
    emitKey(mods, text, text);
  }
}

void InputDecoder::emitControl(unsigned char b, uint8_t mods) {
  // Enter, tab, esc and backspace keep only the modifiers given and get no ctrl.
  if (const char* key = namedControl(b)) return emitKey(mods, key, "");
  switch (b) {
    case 0x00:
      return emitKey(mods | kModCtrl, "@", "");
    case 0x1C:
      return emitKey(mods | kModCtrl, "\\", "");
    case 0x1D:
      return emitKey(mods | kModCtrl, "]", "");
    case 0x1E:
      return emitKey(mods | kModCtrl, "^", "");
    case 0x1F:
      return emitKey(mods | kModCtrl, "_", "");
    default:
      // 0x01 to 0x1A other than tab and enter become ctrl plus a letter: 0x03 is 'a' + 2, which
      // gives "ctrl+c".
      return emitKey(mods | kModCtrl, std::string(1, static_cast<char>('a' + b - 1)), "");
  }
}

void InputDecoder::ground(unsigned char b) {
  // Esc may begin a sequence; the next byte, or Flush after a pause, decides what it was.
  if (b == kEscByte) {
    state_ = State::kEscape;
    alt_ = false;
  } else if (b < 0x20 || b == 0x7F) {
    emitControl(b, 0);
  } else if (b < 0x80) {
    emitCodepoint(b, 0);
  } else {
    // A byte of 0x80 or above begins a UTF-8 character; a byte that cannot begin one becomes
    // U+FFFD at once.
    utf8(b);
  }
}

void InputDecoder::escape(unsigned char b) {
  switch (b) {
    case kEscByte:
      // The second Esc sets alt_, so "Esc Esc [ A" reads as alt+up. A third Esc emits alt+esc and
      // clears alt_, leaving itself pending as a plain Esc.
      if (alt_) emitKey(kModAlt, "esc", "");  // a third Esc: the first pair was alt+esc
      alt_ = !alt_;
      return;
    case '[':
      state_ = State::kCsi;
      return;
    case 'O':
      state_ = State::kSs3;
      return;
    // Introducers of OSC, DCS, SOS, PM and APC strings, whose contents are skipped.
    case ']':
    case 'P':
    case '_':
    case '^':
    case 'X':
      state_ = State::kString;
      introducer_ = static_cast<char>(b);
      stringEmpty_ = true;
      return;
    default:
      break;
  }
  // Any other byte after Esc is that key with alt: "Esc a" gives "alt+a" with no text.
  state_ = State::kGround;
  alt_ = false;
  if (b < 0x20 || b == 0x7F) {
    emitControl(b, kModAlt);
  } else if (b < 0x80) {
    emitCodepoint(b, kModAlt);
  } else {
    // alt_ is set again after the clear above, so the UTF-8 character this byte begins carries
    // alt.
    alt_ = true;
    utf8(b);
  }
}

void InputDecoder::utf8(unsigned char b) {
  if (utf8_.empty()) {
    if (utf8Length(b) == 0) {
      emitCodepoint(base::kRuneError, alt_ ? kModAlt : 0);
      alt_ = false;
      return;
    }
    utf8_ += static_cast<char>(b);
    return;
  }
  if (!validNext(utf8_, b)) {
    // The sequence broke off: one U+FFFD for its first byte, then the rest again.
    std::string rest = utf8_.substr(1);
    utf8_.clear();
    emitCodepoint(base::kRuneError, alt_ ? kModAlt : 0);
    alt_ = false;
    // The rest are continuation bytes, which each become U+FFFD when stepped from ground: E2 82 41
    // gives two U+FFFD and then shift+a.
    for (char c : rest) step(static_cast<unsigned char>(c));
    step(b);
    return;
  }
  utf8_ += static_cast<char>(b);
  // Wait until the length given by the first byte has been reached.
  if (utf8_.size() < utf8Length(static_cast<unsigned char>(utf8_[0]))) return;
  char32_t r = base::DecodeRune(utf8_).rune;
  utf8_.clear();
  emitCodepoint(r, alt_ ? kModAlt : 0);
  alt_ = false;
}

void InputDecoder::csi(unsigned char b) {
  if (b >= 0x30 && b <= 0x3F) {
    // A parameter byte after an intermediate byte makes the sequence malformed, so it will be
    // dropped at its final byte.
    if (!intermediates_.empty()) overflow_ = true;  // parameters after intermediates
    if (params_.size() < kMaxParams) {
      params_ += static_cast<char>(b);
    } else {
      overflow_ = true;
    }
    return;
  }
  if (b >= 0x20 && b <= 0x2F) {
    // At most 8 intermediate bytes are held; more mark the sequence overflowed.
    if (intermediates_.size() < 8) {
      intermediates_ += static_cast<char>(b);
    } else {
      overflow_ = true;
    }
    return;
  }
  if (b >= 0x40 && b <= 0x7E) {
    if (!overflow_) dispatchCsi(static_cast<char>(b));
    // dispatchCsi switches to kPaste on "200~"; reset would undo that, so the state is saved and
    // put back.
    State next = state_;
    reset();
    if (next == State::kPaste) state_ = next;
    return;
  }
  // A byte that cannot be part of the sequence ends it unread; the byte starts over.
  reset();
  // For example, a control byte or UTF-8 byte after "Esc [1" is then read as fresh input.
  ground(b);
}

void InputDecoder::ss3(unsigned char b) {
  // SS3 takes exactly one byte after "Esc O", and the state is reset before that byte is
  // interpreted.
  bool alt = alt_;
  reset();
  uint8_t mods = alt ? kModAlt : 0;
  // "Esc O M" is the keypad's enter.
  if (b == 'M') return emitKey(mods, "enter", "");
  if (const char* key = letterKey(static_cast<char>(b))) return emitKey(mods, key, "");
  // Other printable bytes are dropped; control and non-ASCII bytes are read again from ground.
  if (b < 0x20 || b == 0x7F || b >= 0x80) ground(b);
}

void InputDecoder::controlString(unsigned char b) {
  if (state_ == State::kStringEsc) {
    if (b == '\\') {
      reset();
      return;
    }
    // ESC inside a control string that is not ST: the string ends and ESC starts over.
    reset();
    state_ = State::kEscape;
    escape(b);
    return;
  }
  // Once any byte has arrived, Flush drops the string instead of reporting alt with the
  // introducer.
  stringEmpty_ = false;
  // BEL also ends the string. All other bytes are discarded, so a long string takes no memory.
  if (b == 0x07) {
    reset();
  } else if (b == kEscByte) {
    state_ = State::kStringEsc;
  }
}

size_t InputDecoder::paste(std::string_view in, size_t i) {
  // The marker may be split across calls, so the search starts 5 bytes before the previous end:
  // with 8 bytes held, it starts at index 3 and finds a marker that began with "\x1b[20".
  size_t from = paste_.size() >= kPasteEnd.size() ? paste_.size() - (kPasteEnd.size() - 1) : 0;
  paste_.append(in.substr(i));
  size_t end = paste_.find(kPasteEnd, from);
  // No marker yet: all of in is kept, and paste waits for more.
  if (end == std::string::npos) return in.size();
  size_t used = paste_.size() - end - kPasteEnd.size();  // bytes after the marker
  out_.emplace_back(PasteMsg{normalisePaste(std::string_view(paste_).substr(0, end))});
  paste_.clear();
  state_ = State::kGround;
  // The bytes after the marker lie within in, so the returned index points just past the marker.
  // For in of 10 bytes from i=0 with the marker at 2, the count is 10-2-6=2 and the result is 8.
  return in.size() - used;
}

void InputDecoder::dispatchCsi(char final) {
  // An Esc before the sequence adds alt to whatever key it reports.
  uint8_t alt = alt_ ? kModAlt : 0;
  char marker = params_.empty() ? 0 : params_[0];
  // SGR mouse: "<code;x;y" ends in M for a press or motion and in m for a release.
  if (marker == '<') {
    if (final != 'M' && final != 'm') return;
    std::vector<int> p = numbers(std::string_view(params_).substr(1), 0);
    // Anything other than exactly three numbers is dropped.
    if (p.size() != 3) return;
    int code = p[0];
    MouseMsg m;
    // The terminal counts from 1; this converts to 0-based and clamps 0 or negative values to 0.
    m.x = p[1] > 0 ? p[1] - 1 : 0;
    m.y = p[2] > 0 ? p[2] - 1 : 0;
    // Code bits 4, 8 and 16 are shift, alt and ctrl.
    m.mods = static_cast<uint8_t>(((code & 4) ? kModShift : 0) | ((code & 8) ? kModAlt : 0) |
                                  ((code & 16) ? kModCtrl : 0));
    int low = code & 3;
    // Bit 64 marks a wheel event, with the low bits giving up, down, left and right.
    if (code & 64) {
      static constexpr MouseButton kWheel[] = {MouseButton::kWheelUp, MouseButton::kWheelDown,
                                               MouseButton::kWheelLeft, MouseButton::kWheelRight};
      m.button = kWheel[low];
      m.action = MouseAction::kWheel;
    } else {
      // Bit 128 marks the extra buttons: 0 is backward and 1 is forward.
      if (code & 128) {
        m.button = low == 0   ? MouseButton::kBackward
                   : low == 1 ? MouseButton::kForward
                              : MouseButton::kNone;
      } else {
        static constexpr MouseButton kButtons[] = {MouseButton::kLeft, MouseButton::kMiddle,
                                                   MouseButton::kRight, MouseButton::kNone};
        m.button = kButtons[low];
      }
      // "\x1b[<32;10;5M" has low bits 0 (left) and bit 32 (motion), which gives "motion left 9,4".
      m.action = final == 'm'  ? MouseAction::kRelease
                 : (code & 32) ? MouseAction::kMotion
                               : MouseAction::kPress;
    }
    out_.emplace_back(m);
    return;
  }
  // Private markers such as '?' or '>' begin replies from the terminal, which are not keys.
  if (marker != 0 && (marker < '0' || marker > '9') && marker != ';') return;  // replies
  if (!intermediates_.empty()) return;
  // A missing parameter reads as 1: "\x1b[A" gives [1].
  std::vector<int> p = numbers(params_, 1);
  if (final == '~') {
    int code = p[0];
    // "200~" opens a bracketed paste; Feed then hands the following bytes to paste.
    if (code == 200) {
      state_ = State::kPaste;
      paste_.clear();
      return;
    }
    if (code == 27 && p.size() >= 3) {  // xterm's modifyOtherKeys form: 27;mods;code
      // "27;5;97~" is rewritten as "97;5" and read as a 'u' sequence, which gives ctrl+a.
      params_ = std::to_string(p[2]) + ";" + std::to_string(p[1]);
      return dispatchCsi('u');
    }
    if (const char* key = tildeKey(code)) {
      // The second parameter holds the modifiers: "5;3~" gives "alt+pgup". Unknown numbers are
      // dropped.
      emitKey(alt | modsFromParam(p.size() > 1 ? p[1] : 1), key, "");
    }
    return;
  }
  if (final == 'u') {
    std::vector<int> parts = firstFieldParts(params_);
    int code = parts[0];
    // The first sub-parameter is the key's code point, and the second field holds the modifiers.
    uint8_t mods = alt | modsFromParam(p.size() > 1 ? p[1] : 1);
    size_t semi = params_.find(';');
    std::string_view modField =
        semi == std::string::npos ? std::string_view() : std::string_view(params_).substr(semi + 1);
    modField = modField.substr(0, modField.find(';'));
    size_t colon = modField.find(':');
    // The event type follows a colon in the modifier field; releases (3) are dropped, and any
    // other type is reported like a press.
    if (colon != std::string_view::npos && modField.substr(colon + 1) == "3") return;  // release
    // Code 8 also counts as backspace, alongside enter, tab, esc and 127.
    if (const char* key = code == 8 ? "backspace" : namedControl(code))
      return emitKey(mods, key, "");
    if (const char* key = functionalKey(code)) return emitKey(mods, key, "");
    // Drops other controls, values outside Unicode, surrogates and private-use code points, both
    // in the BMP and from plane 15 on.
    if (code < 0x20 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
        (code >= 0xE000 && code <= 0xF8FF) || code >= 0xF0000)
      return;
    auto r = static_cast<char32_t>(code);
    std::string base = r == ' ' ? "space" : base::ToLower(encode(r));
    char32_t typed = r;
    // With shift held, the shifted sub-parameter gives the text: "97:65;2u" gives name "shift+a"
    // and text "A". Without that sub-parameter, ASCII a to z are upper-cased.
    if (mods & kModShift) {
      if (parts.size() > 1 && parts[1] > 0) {
        typed = static_cast<char32_t>(parts[1]);
      } else if (r >= 'a' && r <= 'z') {
        typed = r - 'a' + 'A';
      }
    }
    return emitKey(mods, base, encode(typed));
  }
  if (final == 'I' || final == 'O') return;  // focus reports
  // CSI Z is backtab, which is reported as shift+tab.
  if (final == 'Z') return emitKey(alt | kModShift, "tab", "");
  // R is F3 only with a single parameter or a first parameter of 1 ("1;5R" gives ctrl+f3);
  // "24;80R" is a cursor position report.
  if (final == 'R' && !(p.size() == 1 || p[0] == 1)) return;  // a cursor position report
  if (const char* key = letterKey(final)) {
    // "1;5A" gives ctrl+up.
    emitKey(alt | modsFromParam(p.size() > 1 ? p[1] : 1), key, "");
  }
}

}  // namespace tarnwick::tui
