#include "agent/guards.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_keys.h"
#include "base/text.h"

namespace tarnwick::agent {

namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Numbers as 64-bit floats, as a generic decoder holds them, so that 1 and 1.0 compare equal.
// Walks with an explicit stack: the arguments come from the model.
void numbersAsFloats(nlohmann::json& root) {
  std::vector<nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    nlohmann::json& v = *pending.back();
    pending.pop_back();
    if (v.is_number()) {
      v = v.get<double>();
    } else if (v.is_structured()) {
      for (auto& e : v) pending.push_back(&e);
    }
  }
}

struct ShellArgs {
  std::string command;
  bool background = false;
};

// Decodes {"command": text, "run_in_background": flag} as the shell tool and the
// permission gate do; fails on anything that is not an object (or null) or on members of
// the wrong type.
std::optional<ShellArgs> decodeShellArgs(std::string_view args) {
  auto v = base::ParseJsonFields(args);
  if (!v) return std::nullopt;
  ShellArgs out;
  if (v->is_null()) return out;
  if (!v->is_object()) return std::nullopt;
  if (const auto* c = base::FindField(*v, "command"); c && !c->is_null()) {
    if (!c->is_string()) return std::nullopt;
    out.command = c->get<std::string>();
  }
  if (const auto* b = base::FindField(*v, "run_in_background"); b && !b->is_null()) {
    if (!b->is_boolean()) return std::nullopt;
    out.background = b->get<bool>();
  }
  return out;
}

constexpr std::array<std::string_view, 4> kFileWriteTools = {"edit_file", "multi_edit",
                                                             "write_file", "notebook_edit"};

}  // namespace

bool parallelisable(const tool::Registry& reg, std::string_view name) {
  if (name == "complete_step" || name == "todo_write") return false;
  auto t = reg.Get(name);
  return t && t->ReadOnly();
}

std::vector<ToolCallBatch> partitionToolCalls(const tool::Registry& reg,
                                              const std::vector<provider::ToolCall>& calls) {
  std::vector<ToolCallBatch> out;
  size_t i = 0;
  while (i < calls.size()) {
    if (!parallelisable(reg, calls[i].Name)) {
      out.push_back({i, i + 1, false});
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < calls.size() && parallelisable(reg, calls[end].Name)) ++end;
    out.push_back({i, end, true});
    i = end;
  }
  return out;
}

size_t snapToRuneBoundary(std::string_view s, size_t i) {
  while (i < s.size() && isContinuationByte(s[i])) ++i;
  return i;
}

namespace {

// head, the marker for elided of total bytes, tail; with the notice that goes with it.
Truncated cutText(std::string_view head, uint64_t elided, uint64_t total, std::string_view tail) {
  Truncated out;
  std::string marker = tool::TruncationMarker(elided, total);
  out.Text.reserve(head.size() + marker.size() + tail.size());
  out.Text.append(head);
  out.Text += marker;
  out.Text.append(tail);
  out.Notice = fmt::format("tool output truncated: {} of {} bytes elided", elided, total);
  out.Cut = true;
  return out;
}

// A text the tool already cut: the cut is made again over the output the tool saw, whose
// middle is gone, so the ends and the numbers are those of the whole output. Only what
// the tool kept can be kept.
Truncated recut(std::string_view text, const tool::OutputCut& cut) {
  std::string_view before = text.substr(0, cut.At);
  std::string_view after = text.substr(cut.At + cut.Size);
  const uint64_t total = before.size() + cut.Dropped + after.size();
  size_t head = snapToRuneBoundary(before, std::min(kToolOutputKeep, before.size()));
  // Where the tail starts in the whole output, as a position in after.
  const uint64_t tailAt = total > kToolOutputKeep ? total - kToolOutputKeep : 0;
  const uint64_t afterAt = before.size() + cut.Dropped;
  size_t tail = tailAt > afterAt
                    ? static_cast<size_t>(std::min<uint64_t>(tailAt - afterAt, after.size()))
                    : 0;
  while (tail > 0 && isContinuationByte(after[tail])) --tail;
  return cutText(before.substr(0, head), (before.size() - head) + cut.Dropped + tail, total,
                 after.substr(tail));
}

}  // namespace

Truncated truncateToolOutput(std::string_view text, std::optional<tool::OutputCut> cut) {
  if (cut && cut->At + cut->Size <= text.size()) return recut(text, *cut);
  if (text.size() <= kMaxToolOutput) return {std::string(text), "", false};
  size_t head = snapToRuneBoundary(text, kToolOutputKeep);
  size_t tail = text.size() - kToolOutputKeep;
  while (tail > 0 && isContinuationByte(text[tail])) --tail;
  // Just over the limit, the two snapped ends can meet or cross: nothing would be left
  // out, so the text stays whole rather than repeating bytes around a marker.
  if (tail <= head) return {std::string(text), "", false};
  return cutText(text.substr(0, head), tail - head, text.size(), text.substr(tail));
}

std::string_view firstLine(std::string_view s) {
  size_t nl = s.find('\n');
  return nl == std::string_view::npos ? s : s.substr(0, nl);
}

std::string canonicalToolArgs(std::string_view args) {
  auto v = base::ParseJson(args);
  if (!v) return std::string(base::TrimSpace(args));
  numbersAsFloats(*v);
  return base::JsonEncode(*v, true);
}

std::string normalizeShellCommand(std::string_view command) {
  std::string out;
  for (std::string_view w : base::Fields(command)) {
    if (!out.empty()) out += ' ';
    out.append(w);
  }
  return out;
}

bool shellPythonOpenWrites(std::string_view lowered) {
  if (lowered.find("open(") == std::string_view::npos) return false;
  if (lowered.find(".write(") != std::string_view::npos) return true;
  for (std::string_view lead : {", ", "mode="}) {
    for (char quote : {'\'', '"'}) {
      for (char mode : {'w', 'a', 'x'}) {
        std::string marker = fmt::format("{}{}{}", lead, quote, mode);
        if (lowered.find(marker) != std::string_view::npos) return true;
      }
    }
  }
  return false;
}

bool hasShellWriteRedirect(std::string_view command) {
  char32_t quote = 0;
  char32_t prev = 0;
  for (size_t i = 0; i < command.size();) {
    base::DecodedRune d = base::DecodeRune(command, i);
    if (quote != 0) {
      if (d.rune == quote) quote = 0;
    } else if (d.rune == '\'' || d.rune == '"') {
      quote = d.rune;
    } else if (d.rune == '>' && prev != '2') {
      return true;
    }
    prev = d.rune;
    i += d.size;
  }
  return false;
}

bool isShellFileWriteCommand(std::string_view command) {
  std::string lowered = base::AsciiLower(command);
  if (shellPythonOpenWrites(lowered)) return true;
  for (std::string_view w : {"set-content", "add-content", "out-file", "sed -i", "perl -pi"}) {
    if (lowered.find(w) != std::string::npos) return true;
  }
  return hasShellWriteRedirect(command);
}

bool isBackgroundTaskCall(std::string_view args) {
  auto v = base::ParseJsonFields(args);
  if (!v || !v->is_object()) return false;
  const auto* b = base::FindField(*v, "run_in_background");
  return b && b->is_boolean() && b->get<bool>();
}

std::optional<std::string> repeatSuccessSignature(std::string_view name, std::string_view args,
                                                  const tool::Tool& t) {
  if (t.ReadOnly()) return std::nullopt;
  if (name == "bash") {
    auto a = decodeShellArgs(args);
    if (!a || a->background || !isShellFileWriteCommand(a->command)) return std::nullopt;
    return std::string("bash") + '\0' + normalizeShellCommand(a->command);
  }
  for (std::string_view w : kFileWriteTools) {
    if (name == w) return std::string(name) + '\0' + canonicalToolArgs(args);
  }
  return std::nullopt;
}

std::string repeatedSuccessText(std::string_view name, int count) {
  return fmt::format(
      "blocked: [loop guard] {} has already succeeded {} times with the same write-like "
      "arguments in this user turn. Re-running it is unlikely to help and may burn tokens or "
      "repeat file writes. Change approach: use edit_file or multi_edit for file changes, "
      "verify with a read/test command, or explain the blocker in your final answer.",
      base::GoQuote(name), count);
}

std::optional<std::string> batchStormSignature(const std::vector<provider::ToolCall>& calls,
                                               const std::vector<ToolOutcome>& outcomes) {
  if (calls.empty()) return std::nullopt;
  std::string sig;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (outcomes[i].ErrMsg.empty() || outcomes[i].Blocked) return std::nullopt;
    sig += calls[i].Name;
    sig += '\0';
    sig += outcomes[i].ErrMsg;
    sig += '\0';
  }
  return sig;
}

}  // namespace tarnwick::agent
