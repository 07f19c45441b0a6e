// A spinner: frames shown one after another on the program's clock.
#pragma once

#include <string>
#include <vector>

#include "style/style.h"
#include "tui/clock.h"
#include "tui/msg.h"

namespace tarnwick::tui {

/// The frames and the time between them.
struct SpinnerFrames {
  std::vector<std::string> frames;
  Duration interval;
};

/// Eight braille dots, each followed by a blank, every 100 ms.
SpinnerFrames BrailleSpinner();

/// The tick of one spinner: id names the spinner, tag the chain of ticks it belongs to.
struct SpinnerTickMsg {
  int id = 0;
  int tag = 0;
  TimePoint time;
};

/// A value type owned by a model. Each spinner has its own id, so a tick of another
/// spinner, or of an earlier chain of this one, changes nothing.
class Spinner {
 public:
  explicit Spinner(SpinnerFrames frames = BrailleSpinner());

  void SetStyle(style::Style s) { style_ = std::move(s); }
  int ID() const { return id_; }
  int Frame() const { return frame_; }

  /// The command for the next tick of the current chain.
  Cmd Tick() const;
  /// Advances one frame on a tick of this spinner's current chain and returns the command
  /// for the next one; anything else changes nothing and returns no command.
  Cmd Update(const Msg& msg);
  /// The current frame in the spinner's style.
  std::string View() const;

 private:
  SpinnerFrames frames_;
  style::Style style_;
  int id_;
  int tag_ = 0;
  int frame_ = 0;
};

}  // namespace tarnwick::tui
