// The graphic attributes (SGR) in force at a point of a styled text, so that a text cut
// into lines can end each line with a reset and start the next with what was active.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::style {

inline constexpr std::string_view kReset = "\x1b[0m";

/// Attributes set by SGR sequences: the flags 1 to 9 and 53 (overline), and the
/// foreground, background and underline colours as their parameter texts ("31",
/// "38;5;167", "48;2;1;2;3"). Parameters it does not know are ignored.
class SgrState {
 public:
  /// Applies one SGR sequence (see IsSgr); other texts change nothing.
  void Apply(std::string_view sgr);
  bool Empty() const;
  /// One SGR sequence that sets exactly this state from a reset one; "" when empty.
  std::string Sequence() const;
  void Reset() { *this = SgrState(); }

 private:
  void applyParams(std::string_view params);
  // Index 1..9 for the classic flags; the underline keeps its style sub-parameter.
  bool flags_[10] = {};
  std::string underline_;  // "4" or "4:3"; empty when off
  bool overline_ = false;
  std::string fg_, bg_, ul_;
};

}  // namespace tarnwick::style
