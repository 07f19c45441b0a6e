// JSON forms of TodoItem: decoding from tool arguments and encoding for synthetic
// todo_write arguments.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "evidence/todo.h"

namespace tarnwick::evidence {

namespace {

using Json = nlohmann::json;

// The member for a field: the exact key, else the first key equal to it without regard
// to ASCII case.
const Json* findMember(const Json& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  std::string folded = base::AsciiLower(key);
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::AsciiLower(it.key()) == folded) return &*it;
  }
  return nullptr;
}

// A text field; absent or null leaves it empty, another type fails.
bool decodeText(const Json& object, std::string_view key, std::string& out) {
  const Json* v = findMember(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// An integer field; floats and values outside the 64-bit range fail.
bool decodeLevel(const Json& object, int64_t& out) {
  const Json* v = findMember(object, "level");
  if (!v || v->is_null()) return true;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return true;
  }
  return false;
}

std::optional<TodoItem> decodeItem(const Json& v) {
  TodoItem item;
  if (v.is_null()) return item;
  if (!v.is_object()) return std::nullopt;
  if (!decodeText(v, "content", item.Content) || !decodeText(v, "status", item.Status) ||
      !decodeText(v, "activeForm", item.ActiveForm) || !decodeLevel(v, item.Level)) {
    return std::nullopt;
  }
  return item;
}

void writeItems(base::JsonWriter& w, const std::vector<TodoItem>& todos) {
  w.BeginArray();
  for (const TodoItem& t : todos) {
    w.BeginObject().Key("content").String(t.Content).Key("status").String(t.Status);
    if (!t.ActiveForm.empty()) w.Key("activeForm").String(t.ActiveForm);
    if (t.Level != 0) w.Key("level").Int(t.Level);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

std::optional<std::vector<TodoItem>> DecodeTodoItems(const Json& value) {
  std::vector<TodoItem> out;
  if (value.is_null()) return out;
  if (!value.is_array()) return std::nullopt;
  out.reserve(value.size());
  for (const Json& v : value) {
    std::optional<TodoItem> item = decodeItem(v);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
  }
  return out;
}

std::string EncodeTodoItems(const std::vector<TodoItem>& todos) {
  base::JsonWriter w;
  writeItems(w, todos);
  return w.Take();
}

std::string TodoWriteArguments(const std::vector<TodoItem>& todos) {
  base::JsonWriter w;
  w.BeginObject().Key("todos");
  writeItems(w, todos);
  w.EndObject();
  return w.Take();
}

}  // namespace tarnwick::evidence
