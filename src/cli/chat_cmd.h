// `tarnwick chat` (and `code`): the launcher of the full-screen chat. It parses the flags,
// picks a conversation to resume, builds the first controller (handing a first-time user
// to the setup wizard), runs the chat screen in the terminal, saves the conversation on
// hang-up, terminate and an outside interrupt, and closes every controller it built.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/flags.h"
#include "cli/menu.h"
#include "event/event.h"
#include "provider/message.h"

namespace tarnwick::agent {
struct SessionInfo;
}
namespace tarnwick::control {
class Controller;
}

namespace tarnwick::cli {

/// The arguments after "chat" or "code"; the exit status.
int chatREPL(const std::vector<std::string>& args);

/// The values of chat's flags.
struct chatFlags {
  std::string model;
  int64_t maxSteps = 0;
  bool cont = false;
  bool resume = false;
  bool yolo = false;
  std::string dir;
};
/// Binds chat's flags to f.
void defineChatFlags(FlagSet& fs, chatFlags& f);

/// The composition root with Model, MaxSteps, RequireKey and Sink from the arguments and
/// start-up warnings discarded, so nothing is written over the full-screen chat.
std::expected<std::shared_ptr<control::Controller>, base::Error> setupQuiet(
    const base::Context& ctx, const std::string& model, int64_t maxSteps, bool requireKey,
    std::shared_ptr<event::Sink> sink);

/// Builds a replacement controller: model reference, the conversation to carry, its log
/// path, and the approval mode ("ask", "auto" or "yolo") the screen had when it asked.
using controllerBuilder = std::function<std::expected<std::shared_ptr<control::Controller>, base::Error>(
    const std::string& ref, const std::vector<provider::Message>& conversation,
    const std::string& sessionPath, const std::string& approvalMode)>;

/// The rebuild function over the launch sink and the max-steps value. The approval mode is
/// the caller's, so a mode the user left is never turned back on by a rebuild.
controllerBuilder newControllerBuilder(std::shared_ptr<event::Sink> sink, int64_t maxSteps);

/// The picker's rows for saved conversations (at most the first 10): the log's local
/// modification time "MM-DD HH:MM", and "%d turns · %s" or "(no user message yet)".
std::vector<menuItem> sessionMenuItems(const std::vector<agent::SessionInfo>& sessions);

/// The interactive choice of a saved conversation in directory: its log path with status
/// 0, or "" with the status to return (1: nothing listed, no terminal, cancelled).
std::pair<std::string, int> pickSessionToResume(const std::string& directory, bool interactive,
                                                std::ostream& err, int in, int out);
/// The same for the sessions directory, standard input and output.
std::pair<std::string, int> pickSessionToResume();

}  // namespace tarnwick::cli
