/*
 * Chooses a terminal colour profile and turns a colour spec into SGR colour parameters. The
 * profile is detected once per process from the environment and whether stdout is a terminal,
 * unless SetProfile already set it; SetProfile can also override it at any later time. A spec is
 * either a palette index 0–255, emitted unchanged, or six hex digits with an optional '#', sent as
 * 24-bit RGB under true colour and otherwise mapped to the nearest xterm-256 cube or grey entry.
 */
#include "style/color.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/env.h"
#include "base/text.h"
#include "platform/terminal.h"

namespace tarnwick::style {
namespace {

// The six channel values of the xterm 6×6×6 colour cube, palette entries 16–231.
constexpr int kCubeLevels[] = {0, 95, 135, 175, 215, 255};

// -1 marks unset; CurrentProfile only replaces -1, so a SetProfile before first use wins over
// detection.
std::atomic<int> profileSetting{-1};  // -1 until chosen
std::once_flag detectOnce;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Ties go to the lower level because only a strictly smaller distance replaces best: 115 is 20
// from both 95 and 135 and maps to index 1.
int nearestCubeIndex(int v) {
  int best = 0;
  for (int i = 1; i < 6; ++i) {
    if (std::abs(kCubeLevels[i] - v) < std::abs(kCubeLevels[best] - v)) best = i;
  }
  return best;
}

int distance2(int r1, int g1, int b1, int r2, int g2, int b2) {
  return (r1 - r2) * (r1 - r2) + (g1 - g2) * (g1 - g2) + (b1 - b2) * (b1 - b2);
}

// Accepts one to three decimal digits in 0–255 with nothing left over: '-1' parses but fails the
// range check and '12a' fails the end check. A six-digit hex spec is longer than three, so it
// never reads as an index.
bool parseIndex(std::string_view s, int& index) {
  if (s.empty() || s.size() > 3) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), index);
  return ec == std::errc() && ptr == s.data() + s.size() && index >= 0 && index <= 255;
}

}  // namespace

Profile DetectProfile(bool stdoutIsTerminal) {
  // Any non-empty NO_COLOR disables colour before every other check.
  if (!base::env::Get("NO_COLOR").empty()) return Profile::kNone;
  if (base::env::Get("TERM") == "dumb" || !stdoutIsTerminal) return Profile::kNone;
  std::string colorterm = base::AsciiLower(base::env::Get("COLORTERM"));
  // COLORTERM is lowercased first, so 'TrueColor' also matches.
  if (colorterm.find("truecolor") != std::string::npos ||
      colorterm.find("24bit") != std::string::npos)
    return Profile::kTrueColor;
  std::string program = base::env::Get("TERM_PROGRAM");
  if (program == "vscode" || program == "WezTerm" || program == "iTerm.app")
    return Profile::kTrueColor;
  return Profile::kANSI256;
}

Profile CurrentProfile() {
  std::call_once(detectOnce, [] {
    int unset = -1;
    int detected = static_cast<int>(DetectProfile(platform::IsTerminal(STDOUT_FILENO)));
    // The detected value is stored only if no SetProfile has run first.
    profileSetting.compare_exchange_strong(unset, detected);
  });
  return static_cast<Profile>(profileSetting.load());
}

void SetProfile(Profile p) { profileSetting.store(static_cast<int>(p)); }

// '#ff8000' gives 255, 128, 0; r, g and b are written only when all six digits are valid.
bool ParseHex(std::string_view hex, int& r, int& g, int& b) {
  if (!hex.empty() && hex[0] == '#') hex.remove_prefix(1);
  if (hex.size() != 6) return false;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = hexDigit(hex[static_cast<size_t>(i)]);
    if (v[i] < 0) return false;
  }
  r = v[0] * 16 + v[1];
  g = v[2] * 16 + v[3];
  b = v[4] * 16 + v[5];
  return true;
}

int NearestXterm256(int r, int g, int b) {
  int ri = nearestCubeIndex(r), gi = nearestCubeIndex(g), bi = nearestCubeIndex(b);
  int cube = 16 + 36 * ri + 6 * gi + bi;
  int cubeDist = distance2(r, g, b, kCubeLevels[ri], kCubeLevels[gi], kCubeLevels[bi]);
  // Grey ramp: 232 + k is the level 8 + 10k.
  int avg = (r + g + b) / 3;
  // Rounds to the nearest grey step, clamping low averages to step 0 and high ones to step 23.
  // Example (128,128,128): cube entry 102 at distance 147 against grey step 12 (level 128) at
  // distance 0, so 244 is returned.
  int k = avg < 8 ? 0 : (avg - 8 + 5) / 10;
  if (k > 23) k = 23;
  int grey = 8 + 10 * k;
  int greyDist = distance2(r, g, b, grey, grey, grey);
  // On equal distance the cube entry is chosen.
  return greyDist < cubeDist ? 232 + k : cube;
}

// Under any profile but kNone an index spec becomes base;5;index unchanged, while a hex spec
// becomes base;2;r;g;b for true colour and base;5;nearest otherwise. Example: base 38 with
// '#ff8000' under true colour gives '38;2;255;128;0'. An unparseable spec yields an empty string.
std::string Color::params(Profile p, int base) const {
  if (p == Profile::kNone || spec_.empty()) return "";
  int index;
  if (parseIndex(spec_, index)) return std::to_string(base) + ";5;" + std::to_string(index);
  int r, g, b;
  if (!ParseHex(spec_, r, g, b)) return "";
  if (p == Profile::kTrueColor) {
    return std::to_string(base) + ";2;" + std::to_string(r) + ";" + std::to_string(g) + ";" +
           std::to_string(b);
  }
  return std::to_string(base) + ";5;" + std::to_string(NearestXterm256(r, g, b));
}

}  // namespace tarnwick::style
