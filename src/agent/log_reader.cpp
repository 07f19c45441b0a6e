#include "agent/log_reader.h"

#include <array>
#include <optional>

#include "agent/json_lines.h"
#include "agent/log_file.h"
#include "fileutil/read.h"

namespace tarnwick::agent {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The members of a message object the decoder knows.
enum Member { kRole, kContent, kReasoning, kSignature, kToolCalls, kToolCallID, kName, kMembers };
constexpr std::array<std::string_view, kMembers> kMessageKeys = {
    "role",         "content", "reasoning_content", "reasoning_signature", "tool_calls",
    "tool_call_id", "name"};
constexpr std::array<std::string_view, 3> kCallKeys = {"id", "name", "arguments"};

enum class ContentKind { kAbsent, kText, kOther };

struct CallView {
  std::string_view id, name, arguments;
};

// One message as the fast path sees it, in views into the parser's buffers. Filled only
// when every member the strict decoder checks has a shape it accepts; content of another
// kind than a text is marked, not read (its generic rendering is the strict decoder's).
struct MessageView {
  std::array<std::string_view, kMembers> text{};
  ContentKind content = ContentKind::kAbsent;
  std::vector<CallView> calls;
};

// Views the tool calls of a message; false when the list or a call has a kind the strict
// decoder refuses.
bool readCalls(element v, std::vector<CallView>& calls) {
  if (v.type() != element_type::ARRAY) return false;
  simdjson::dom::array list = v.get_array().value_unsafe();
  for (element call : list) {
    if (call.type() != element_type::OBJECT) return false;
    auto m = base::LastMembers(call.get_object().value_unsafe(), kCallKeys);
    CallView c;
    if (!base::TextMember(m[0], c.id) || !base::TextMember(m[1], c.name) ||
        !base::TextMember(m[2], c.arguments)) {
      return false;
    }
    calls.push_back(c);
  }
  return true;
}

// Views the message of one parsed line; false when the strict decoder must read the line
// (it is no object, or a member has a type the decoder refuses).
bool viewMessage(element v, MessageView& out) {
  out.text = {};
  out.content = ContentKind::kAbsent;
  out.calls.clear();
  if (v.type() == element_type::NULL_VALUE) return true;  // an empty message
  if (v.type() != element_type::OBJECT) return false;
  auto m = base::LastMembers(v.get_object().value_unsafe(), kMessageKeys);
  for (int i : {kRole, kReasoning, kSignature, kToolCallID, kName}) {
    if (!base::TextMember(m[i], out.text[i])) return false;
  }
  if (!base::AbsentMember(m[kContent])) {
    if (m[kContent]->type() == element_type::STRING) {
      out.content = ContentKind::kText;
      out.text[kContent] = m[kContent]->get_string().value_unsafe();
    } else {
      out.content = ContentKind::kOther;
    }
  }
  return base::AbsentMember(m[kToolCalls]) || readCalls(*m[kToolCalls], out.calls);
}

provider::Message toMessage(const MessageView& v) {
  provider::Message m;
  m.Role = std::string(v.text[kRole]);
  if (v.content == ContentKind::kText) m.Content = std::string(v.text[kContent]);
  m.ReasoningContent = std::string(v.text[kReasoning]);
  m.ReasoningSignature = std::string(v.text[kSignature]);
  m.ToolCallID = std::string(v.text[kToolCallID]);
  m.Name = std::string(v.text[kName]);
  m.ToolCalls.reserve(v.calls.size());
  for (const CallView& c : v.calls) {
    m.ToolCalls.push_back({std::string(c.id), std::string(c.name), std::string(c.arguments)});
  }
  return m;
}

// The message of a line the walker parsed: the fast view when it has a shape the fast
// path reads whole, else the strict decoder on the line's text.
std::expected<provider::Message, base::Error> lineMessage(element v, std::string_view line,
                                                          MessageView& view) {
  if (viewMessage(v, view) && view.content != ContentKind::kOther) return toMessage(view);
  return provider::UnmarshalMessage(line);
}

}  // namespace

std::expected<std::string, base::Error> ReadLogFile(const std::string& path) {
  auto content = fileutil::ReadRegularFile(path, SIZE_MAX, simdjson::SIMDJSON_PADDING);
  if (!content) return std::unexpected(content.error());
  return std::move(content->Text);
}

std::expected<std::vector<provider::Message>, base::Error> DecodeLog(const std::string& data) {
  std::vector<provider::Message> out;
  JsonLines lines(data, data.capacity());
  MessageView view;
  while (auto v = lines.Next()) {
    auto m = lineMessage(*v, lines.Line(), view);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  MessageDecoder strict(lines.Rest());
  for (;;) {
    auto next = strict.Next();
    if (!next) return std::unexpected(next.error());
    if (!next->has_value()) return out;
    out.push_back(std::move(**next));
  }
}

int64_t CountUserMessages(const std::string& data,
                          const std::function<bool(const std::string& text)>& takeText) {
  int64_t users = 0;
  bool taken = false;
  auto count = [&](std::string_view role, auto text) {
    if (role != provider::kRoleUser) return;
    ++users;
    if (!taken) taken = takeText(text());
  };
  JsonLines lines(data, data.capacity());
  MessageView view;
  while (auto v = lines.Next()) {
    if (viewMessage(*v, view) &&
        (view.content != ContentKind::kOther || taken || view.text[kRole] != provider::kRoleUser)) {
      count(view.text[kRole], [&] { return std::string(view.text[kContent]); });
      continue;
    }
    auto m = provider::UnmarshalMessage(lines.Line());
    if (!m) return users;  // the first value that fails ends the count
    count(m->Role, [&] { return provider::ContentString(m->Content); });
  }
  MessageDecoder strict(lines.Rest());
  for (;;) {
    auto next = strict.Next();
    if (!next || !next->has_value()) return users;
    const provider::Message& m = **next;
    count(m.Role, [&] { return provider::ContentString(m.Content); });
  }
}

}  // namespace tarnwick::agent
