// Terminal input decoding: bytes read from a raw terminal in, key, mouse and paste
// messages out. A pure state machine with no input or output of its own, fed by the
// program's reader thread (and by the fuzz target). Kept free of <expected> so that clang
// with the g++ library can build the fuzz target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::tui {

/// Modifier bits, numbered as the keyboard protocol numbers them (its parameter minus
/// one). Caps Lock and Num Lock (64, 128) are never set.
enum KeyMod : uint8_t {
  kModShift = 1,
  kModAlt = 2,
  kModCtrl = 4,
  kModSuper = 8,
  kModHyper = 16,
  kModMeta = 32,
};

/// A key press.
struct KeyMsg {
  /// What the key types: the character of a printable key pressed alone or with shift;
  /// empty for other keys and for any key held with ctrl, alt, meta, hyper or super.
  std::string text;
  /// The keystroke: the modifiers in the order ctrl, alt, shift, meta, hyper, super, then
  /// the key ("ctrl+c", "alt+enter", "shift+tab", "pgup", "f5", "a", "shift+y").
  std::string name;
  uint8_t mods = 0;

  /// The text, or the name when the text is empty or one blank ("space").
  std::string String() const;
  bool operator==(const KeyMsg&) const = default;
};

enum class MouseAction { kPress, kRelease, kMotion, kWheel };
enum class MouseButton {
  kNone,
  kLeft,
  kMiddle,
  kRight,
  kWheelUp,
  kWheelDown,
  kWheelLeft,
  kWheelRight,
  kBackward,
  kForward,
};

/// A mouse event, reported with SGR coordinates: column and row counted from 0 at the
/// top left of the screen.
struct MouseMsg {
  MouseAction action = MouseAction::kPress;
  MouseButton button = MouseButton::kNone;
  int x = 0;
  int y = 0;
  uint8_t mods = 0;  // shift, alt, ctrl as in KeyMod

  /// "press left 9,4", "motion left 10,4", "release none 10,4", "wheel wheelup 0,0".
  std::string String() const;
  bool operator==(const MouseMsg&) const = default;
};

/// Text pasted while bracketed paste is on, with CR LF and lone CR turned into LF.
struct PasteMsg {
  std::string text;
  bool operator==(const PasteMsg&) const = default;
};

using InputEvent = std::variant<KeyMsg, MouseMsg, PasteMsg>;

std::string_view ActionName(MouseAction a);
std::string_view ButtonName(MouseButton b);

/// Decodes terminal input. Feed returns the messages completed by the bytes given so far
/// (a sequence may be split across calls anywhere); Flush completes what is pending (a
/// lone Esc becomes "esc"), and is called when no byte followed an unfinished sequence
/// for a short while. Outside a paste the bytes held back are bounded: control strings
/// (OSC, DCS, APC, PM, SOS) are skipped without being kept, and an over-long control
/// sequence is dropped whole.
class InputDecoder {
 public:
  std::vector<InputEvent> Feed(std::string_view bytes);
  std::vector<InputEvent> Flush();
  /// True when an unfinished sequence waits for more bytes (a paste does not count).
  bool Pending() const;

 private:
  enum class State { kGround, kEscape, kCsi, kSs3, kString, kStringEsc, kPaste };

  void step(unsigned char b);
  void ground(unsigned char b);
  void escape(unsigned char b);
  void csi(unsigned char b);
  void ss3(unsigned char b);
  void controlString(unsigned char b);
  // Takes what it can of the paste from in[i...]; returns the index after what it used.
  size_t paste(std::string_view in, size_t i);
  void utf8(unsigned char b);
  void dispatchCsi(char final);
  void emitKey(uint8_t mods, std::string base, std::string text);
  void emitCodepoint(char32_t r, uint8_t mods);
  void emitControl(unsigned char b, uint8_t mods);
  void reset();

  State state_ = State::kGround;
  bool alt_ = false;  // an Esc came before the sequence being read
  std::string params_;
  std::string intermediates_;
  bool overflow_ = false;
  char introducer_ = 0;      // the byte after Esc that began the control string
  bool stringEmpty_ = true;  // nothing of the control string has come yet
  std::string utf8_;
  std::string paste_;
  size_t pasteSearch_ = 0;
  std::vector<InputEvent> out_;
};

}  // namespace tarnwick::tui
