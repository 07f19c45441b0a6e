// Colours and the process-wide colour profile that decides how they are written.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::style {

/// What colour escapes the output gets.
enum class Profile {
  kNone,       // no colour escapes; bold, italic, faint and reverse stay
  kANSI256,    // xterm-256 indexes; hex colours become the nearest index
  kTrueColor,  // 24-bit colours for hex texts; indexes stay indexes
};

/// The profile in use. Chosen once, at first use, by DetectProfile from the environment
/// and whether standard output is a terminal, unless SetProfile chose one before.
Profile CurrentProfile();
/// Replaces the profile for the whole process (start-up code and tests).
void SetProfile(Profile p);

/// The profile for an environment: none when NO_COLOR is non-empty, when TERM is exactly
/// "dumb" or when standard output is no terminal; true colour when COLORTERM, lower-cased,
/// contains "truecolor" or "24bit", or TERM_PROGRAM is exactly "vscode", "WezTerm" or
/// "iTerm.app"; 256 colours otherwise. Reads the program's environment layer.
Profile DetectProfile(bool stdoutIsTerminal);

/// A colour given as a hex text ("#d97757") or a decimal xterm index ("173"). An empty
/// or unreadable text is no colour.
class Color {
 public:
  Color() = default;
  Color(std::string spec) : spec_(std::move(spec)) {}  // NOLINT: implicit from texts
  Color(const char* spec) : spec_(spec) {}             // NOLINT
  const std::string& Spec() const { return spec_; }
  bool Empty() const { return spec_.empty(); }

  /// The SGR parameters for this colour as foreground ("38;5;167", "38;2;229;72;77") or
  /// background ("48;…") in profile p; "" for no colour or the none profile.
  std::string Foreground(Profile p) const { return params(p, 38); }
  std::string Background(Profile p) const { return params(p, 48); }

  bool operator==(const Color&) const = default;

 private:
  std::string params(Profile p, int base) const;
  std::string spec_;
};

/// Reads "#rrggbb" (the "#" optional); false when it is not exactly six hex digits.
bool ParseHex(std::string_view hex, int& r, int& g, int& b);

/// The xterm-256 index closest to an RGB colour by RGB distance, among the 6×6×6 cube
/// (16–231) and the grey ramp (232–255).
int NearestXterm256(int r, int g, int b);

}  // namespace tarnwick::style
