/*
 * Builds commands, each a function of the context that yields one message for the program loop.
 * Most return a fixed message naming the effect. Batch and Sequence fold several commands into
 * one, and Tick is the one that waits.
 */
#include <memory>
#include <mutex>

#include "tui/clock.h"
#include "tui/msg.h"

namespace tarnwick::tui {
namespace {

template <class M>
Cmd messageCmd(M m) {
  // The message is copied out on each run, so the command can run more than once.
  return [m = std::move(m)](const base::Context&) -> Msg { return m; };
}

// The present commands as one: none, the one itself, or a group message of them.
template <class Group>
Cmd grouped(std::vector<Cmd> cmds) {
  std::vector<Cmd> present;
  for (Cmd& c : cmds) {
    if (c) present.push_back(std::move(c));
  }
  // No present command gives a null Cmd, meaning nothing to run.
  if (present.empty()) return nullptr;
  if (present.size() == 1) return std::move(present[0]);
  return messageCmd(Group{std::move(present)});
}

}  // namespace

Cmd Batch(std::vector<Cmd> cmds) { return grouped<BatchMsg>(std::move(cmds)); }

Cmd Sequence(std::vector<Cmd> cmds) { return grouped<SequenceMsg>(std::move(cmds)); }

Cmd Quit() { return messageCmd(QuitMsg{}); }
Cmd ClearScreen() { return messageCmd(ClearScreenMsg{}); }
Cmd Suspend() { return messageCmd(SuspendMsg{}); }
Cmd Println(std::string text) { return messageCmd(PrintlnMsg{std::move(text)}); }
Cmd SetClipboard(std::string text) { return messageCmd(SetClipboardMsg{std::move(text)}); }

Cmd Exec(std::shared_ptr<proc::Cmd> cmd, std::function<Msg(base::Error)> done) {
  return messageCmd(ExecMsg{std::move(cmd), std::move(done)});
}

Cmd Tick(Duration d, std::function<Msg(TimePoint)> fn) {
  return [d, fn = std::move(fn)](const base::Context& ctx) -> Msg {
    std::shared_ptr<Clock> clock = ClockOf(ctx);
    TimePoint at = clock->Now() + d;
    // The clock comes from ctx at run time. A failed sleep yields an empty message without calling
    // fn.
    if (!clock->SleepUntil(ctx, at)) return Msg();
    return fn ? fn(clock->Now()) : Msg();
  };
}

}  // namespace tarnwick::tui
