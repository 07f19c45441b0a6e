/*
 * Reworks a message history so that each assistant message with tool calls is followed by exactly
 * one tool message per call, in call order. SanitizeToolPairing walks the messages, gathers the
 * tool messages directly after such an assistant, repairs truncated argument JSON and pairs the
 * results. Pairing is by ID when IDs are usable, otherwise by position. Tool messages that follow
 * no such assistant are dropped.
 */
#include "provider/sanitize.h"

#include <map>
#include <set>

#include "base/json.h"

namespace tarnwick::provider {

// Tracks string and escape state and a stack of expected closers. Example: {"a":[1, pushes '}'
// then ']'; the trailing comma is dropped and the closers are appended in reverse, giving
// {"a":[1]}. {"a": becomes {"a":null}. Anything still invalid becomes {}.
std::string closeTruncatedJSON(std::string_view in) {
  std::string s(in);
  bool inString = false, escaped = false;
  std::string stack;
  for (char c : s) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[': stack.push_back(']'); break;
      case '{': stack.push_back('}'); break;
      case ']':
      case '}':
        if (!stack.empty()) stack.pop_back();
        break;
      default: break;
    }
  }
  // Input ending in a lone backslash inside a string: dropping it stops the added quote from being
  // escaped.
  if (escaped && !s.empty()) s.pop_back();
  if (inString) s.push_back('"');
  size_t end = s.find_last_not_of(" \t\r\n");
  std::string trimmed = end == std::string::npos ? std::string() : s.substr(0, end + 1);
  if (!trimmed.empty() && trimmed.back() == ',') {
    trimmed.pop_back();
    s = trimmed;
  } else if (!trimmed.empty() && trimmed.back() == ':') {
    s = trimmed + "null";
  }
  s.append(stack.rbegin(), stack.rend());
  if (base::ValidJson(s)) return s;
  return "{}";
}

namespace {

// Empty arguments are left alone; only non-empty invalid JSON is repaired.
bool needsRepair(const ToolCall& tc) {
  return !tc.Arguments.empty() && !base::ValidJson(tc.Arguments);
}

// Copies the message only when at least one call needs repair.
Message repairToolCallArgs(const Message& m) {
  bool any = false;
  for (const ToolCall& tc : m.ToolCalls) any = any || needsRepair(tc);
  if (!any) return m;
  Message out = m;
  for (ToolCall& tc : out.ToolCalls) {
    if (needsRepair(tc)) tc.Arguments = closeTruncatedJSON(tc.Arguments);
  }
  return out;
}

Message placeholder(const ToolCall& tc) {
  Message m;
  m.Role = std::string(kRoleTool);
  m.ToolCallID = tc.ID;
  m.Name = tc.Name;
  m.Content = std::string(kNoResultPlaceholder);
  return m;
}

// IDs must all be non-empty and distinct for matching by ID to be unambiguous.
bool idsUsable(const std::vector<ToolCall>& calls) {
  std::set<std::string> seen;
  for (const ToolCall& tc : calls) {
    if (tc.ID.empty() || !seen.insert(tc.ID).second) return false;
  }
  return true;
}

// By ID, a later result with the same ID overwrites an earlier one, and results whose ID matches
// no call are dropped. By position, result k takes call k's ID and surplus results are dropped.
// Either way, a call with no result gets a placeholder.
void pairToolResults(const std::vector<ToolCall>& calls, const std::vector<Message>& run,
                     std::vector<Message>& out) {
  if (idsUsable(calls)) {
    std::map<std::string, const Message*> byID;
    for (const Message& r : run) byID[r.ToolCallID] = &r;
    for (const ToolCall& tc : calls) {
      auto it = byID.find(tc.ID);
      out.push_back(it != byID.end() ? *it->second : placeholder(tc));
    }
    return;
  }
  for (size_t k = 0; k < calls.size(); ++k) {
    if (k < run.size()) {
      Message r = run[k];
      r.ToolCallID = calls[k].ID;
      out.push_back(std::move(r));
    } else {
      out.push_back(placeholder(calls[k]));
    }
  }
}

}  // namespace

std::vector<Message> SanitizeToolPairing(const std::vector<Message>& messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  size_t j = 0;
  while (j < messages.size()) {
    const Message& m = messages[j];
    if (m.Role == kRoleAssistant && !m.ToolCalls.empty()) {
      size_t k = j + 1;
      std::vector<Message> run;
      while (k < messages.size() && messages[k].Role == kRoleTool) run.push_back(messages[k++]);
      out.push_back(repairToolCallArgs(m));
      pairToolResults(m.ToolCalls, run, out);
      j = k;
      continue;
    }
    // A tool message not covered by a preceding assistant's run is dropped.
    if (m.Role != kRoleTool) out.push_back(m);
    ++j;
  }
  return out;
}

}  // namespace tarnwick::provider
