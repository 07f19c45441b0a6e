// Shared helpers of the conversation-store tests.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "provider/message.h"

namespace tarnwick::agent::storetest {

// A plain text message with only a role and content; tool fields stay empty.
inline provider::Message Msg(std::string role, std::string text) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(text);
  return m;
}

// A "tool" role message answering the call with the given id and tool name.
inline provider::Message ToolResult(std::string id, std::string name, std::string text) {
  provider::Message m = Msg("tool", std::move(text));
  m.ToolCallID = std::move(id);
  m.Name = std::move(name);
  return m;
}

// An assistant message with empty content and exactly one tool call.
inline provider::Message Call(std::string id, std::string name, std::string args) {
  provider::Message m;
  m.Role = "assistant";
  m.ToolCalls.push_back(provider::ToolCall{std::move(id), std::move(name), std::move(args)});
  return m;
}

/// A message of role whose text is bytes copies of c.
inline provider::Message Sized(std::string role, size_t bytes, char c = 'x') {
  return Msg(std::move(role), std::string(bytes, c));
}

// Returns only the permission bits (mode & 0777), or -1 when stat fails, so a missing file is told
// apart from mode 0.
inline int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

}  // namespace tarnwick::agent::storetest
