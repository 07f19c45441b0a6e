// The messages that reach the chat model's update loop besides the runtime's own (keys,
// mouse, pastes, window sizes, spinner ticks) and gitStatusMsg. Background commands make
// them from copies of what they were given; none refers to the model.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "command/command.h"
#include "event/event.h"
#include "provider/message.h"
#include "skill/skill.h"

namespace tarnwick::control {
class Controller;
}
namespace tarnwick::plugin {
class Host;
}

namespace tarnwick::cli {

/// One agent event, every field of the event as it was emitted.
struct agentEventMsg : event::Event {};

/// The balance fetch's result: the display text, "" when unknown.
struct balanceMsg {
  std::string text;
};

/// The first line of the status-line command's output.
struct statuslineMsg {
  std::string out;
};

/// The clipboard read: a file path or a text, or the error.
struct clipboardPasteMsg {
  std::string path;
  std::string text;
  base::Error err;
};

/// The clipboard image saved to path, or the error.
struct clipboardImageMsg {
  std::string path;
  base::Error err;
};

/// An MCP prompt's text to send (display is the line shown), or the error.
struct promptResolvedMsg {
  std::string display;
  std::string sent;
  base::Error err;
};

/// The resolved @-references of a prompt: the text to send and show, the line to put back
/// when the prompt is taken back, the referenced context (absent when none) and one text
/// per reference that failed.
struct refsResolvedMsg {
  std::string sent;
  std::string display;
  std::string restore;
  std::optional<provider::Content> block;
  std::vector<std::string> errs;
};

/// A finished controller rebuild: the new controller and what goes with it, or the error
/// (then nothing else is set).
struct modelSwitchMsg {
  std::string ref;
  std::shared_ptr<control::Controller> ctrl;
  std::shared_ptr<control::Controller> oldCtrl;
  std::string label;
  std::vector<command::Command> commands;
  std::vector<skill::Skill> skills;
  std::shared_ptr<plugin::Host> host;
  base::Error err;
};

/// The end of a manual compaction.
struct compactDoneMsg {
  base::Error err;
};

/// The end of a summary started from the rewind dialog; the controller reported its
/// outcome as a notice.
struct summaryDoneMsg {};

/// The end of an outside program started from the MCP manager.
struct mcpExternalDoneMsg {
  std::string label;
  std::string target;
  base::Error err;
};

/// The drag-scroll timer.
struct autoScrollMsg {};

/// The one-second timer of the running state.
struct elapsedTickMsg {};

}  // namespace tarnwick::cli
