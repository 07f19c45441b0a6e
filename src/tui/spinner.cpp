/*
 * Runs a spinner on self-renewing ticks: each tick carries the spinner's id and current tag, and a
 * matching tick advances the frame, bumps the tag and schedules the next tick.
 */
#include "tui/spinner.h"

#include <atomic>

namespace tarnwick::tui {
namespace {

// Atomic, so spinners made on different threads still get distinct ids.
std::atomic<int> nextSpinnerId{1};

}  // namespace

SpinnerFrames BrailleSpinner() {
  return SpinnerFrames{{"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "},
                       std::chrono::milliseconds(100)};
}

Spinner::Spinner(SpinnerFrames frames) : frames_(std::move(frames)), id_(nextSpinnerId++) {}

Cmd Spinner::Tick() const {
  int id = id_, tag = tag_;
  return tui::Tick(frames_.interval, [id, tag](TimePoint t) -> Msg {
    return SpinnerTickMsg{id, tag, t};
  });
}

Cmd Spinner::Update(const Msg& msg) {
  const auto* t = msg.As<SpinnerTickMsg>();
  // If Tick was started twice, both chains carry the same tag; the first tick accepted bumps tag_,
  // and the other chain is then ignored, so chains never double up.
  if (!t || t->id != id_ || t->tag != tag_) return nullptr;
  if (!frames_.frames.empty()) frame_ = (frame_ + 1) % static_cast<int>(frames_.frames.size());
  ++tag_;
  return Tick();
}

std::string Spinner::View() const {
  if (frames_.frames.empty()) return "";
  return style_.Render(frames_.frames[static_cast<size_t>(frame_)]);
}

}  // namespace tarnwick::tui
