// Building receipts from tool calls: the facts the host reads off the arguments itself.
#include <array>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "evidence/ledger.h"

namespace tarnwick::evidence {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 6> kWriterTools = {
    "edit_file", "multi_edit", "write_file", "delete_range", "delete_symbol", "notebook_edit"};
constexpr std::array<std::string_view, 3> kReaderTools = {"read_file", "grep", "ls"};

template <size_t N>
bool isOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// A string member, trimmed; "" when absent or not a string.
std::string stringField(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
}

// The elements of a string-list member as they stand; nothing unless every element is a
// string (null elements read as empty strings, as a typed decoder reads them).
void appendStringList(const Json& args, std::string_view key, std::vector<std::string>& out) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) return;
  std::vector<std::string> items;
  for (const Json& v : *it) {
    if (v.is_null()) {
      items.emplace_back();
    } else if (v.is_string()) {
      items.push_back(v.get<std::string>());
    } else {
      return;
    }
  }
  out.insert(out.end(), items.begin(), items.end());
}

std::vector<std::string> pathsOf(const Json& args) {
  std::vector<std::string> paths;
  for (std::string_view key : {"path", "file_path", "notebook_path"}) {
    std::string p = stringField(args, key);
    if (!p.empty()) paths.push_back(std::move(p));
  }
  appendStringList(args, "paths", paths);
  appendStringList(args, "file_paths", paths);
  return paths;
}

void readArguments(Receipt& r, std::string_view args) {
  auto parsed = base::ParseJson(args);
  if (!parsed || !parsed->is_object()) return;
  const Json& obj = *parsed;
  if (r.ToolName == "bash") {
    r.Command = stringField(obj, "command");
  } else if (r.ToolName == "complete_step") {
    r.Step = stringField(obj, "step");
  } else if (r.ToolName == "todo_write") {
    if (auto it = obj.find("todos"); it != obj.end()) {
      r.Todos = normalizeTodos(DecodeTodoItems(*it).value_or(std::vector<TodoItem>{}));
    }
  }
  r.Paths = pathsOf(obj);
}

}  // namespace

Receipt ReceiptFromToolCall(std::string_view toolName, std::string_view args, bool success,
                            bool readOnly) {
  Receipt r;
  r.ToolName = std::string(toolName);
  r.Args = std::string(args);
  r.Success = success;
  readArguments(r, args);
  if (isOneOf(toolName, kWriterTools)) {
    r.Write = true;
  } else if (isOneOf(toolName, kReaderTools)) {
    r.Read = true;
  } else {
    r.Read = readOnly && !r.Paths.empty();
  }
  return r;
}

}  // namespace tarnwick::evidence
