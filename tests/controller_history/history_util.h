// Helpers of the history tests: notices by level, conversation messages, and rebuilding a
// fixture's controller so that a log is resumed from disk by a new one.
#pragma once

#include <string>
#include <vector>

#include "agent/log_file.h"
#include "agent_store/store_helpers.h"
#include "controller/controller_fixture.h"
#include "event/event.h"
#include "provider/message.h"

namespace tarnwick::control::testing {

inline std::vector<std::string> NoticesAt(const WaitSink& sink, event::Level level) {
  std::vector<std::string> out;
  for (const auto& e : sink.OfKind(event::Kind::kNotice)) {
    if (e.Level == level) out.push_back(e.Text);
  }
  return out;
}
inline std::vector<std::string> Infos(const WaitSink& s) {
  return NoticesAt(s, event::Level::kInfo);
}
inline std::vector<std::string> Warnings(const WaitSink& s) {
  return NoticesAt(s, event::Level::kWarning);
}

// Message builders shared with the conversation-store tests.
using agent::storetest::Call;
using agent::storetest::Msg;
using agent::storetest::ToolResult;

/// The text contents of messages, role first ("user: hi"); tool calls as "call name".
inline std::vector<std::string> Lines(const std::vector<provider::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) {
    std::string line = m.Role + ":";
    if (auto t = m.Content.Text(); t && !t->empty()) line += " " + *t;
    for (const auto& c : m.ToolCalls) line += " call " + c.Name;
    out.push_back(line);
  }
  return out;
}

/// A new agent and controller on the same folders, the log loaded from disk and resumed.
inline void ResumeInNewController(ControllerFixture& f, const std::string& log) {
  f.opts.Runner.reset();
  f.Build();
  auto s = agent::LoadSession(log);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  f.ctl->Resume(*s, log);
}

inline base::Status Turn(ControllerFixture& f, std::string text) {
  return f.ctl->RunTurn(base::Context::Background(), text);
}

}  // namespace tarnwick::control::testing
