#include "plugin/rpc.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "plugin/decode.h"

namespace tarnwick::plugin {

namespace {

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// s[i] is the opening quote; returns the index after the closing one.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\r' && s[i] != '\n') {
    ++i;
  }
  return i;
}

std::string decodeKey(std::string_view literal) {
  if (literal.find('\\') == std::string_view::npos) {
    return std::string(literal.substr(1, literal.size() - 2));
  }
  auto v = base::ParseJson(literal);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

/// The raw text of a top-level member of a valid JSON object, found as FindField finds it:
/// the last member of exactly that name, else the first whose name equals it ignoring ASCII
/// case; nullopt when there is none.
std::optional<std::string_view> rawMember(std::string_view s, std::string_view field) {
  std::optional<std::string_view> found, folded;
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  std::string want = base::AsciiLower(field);
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t keyEnd = skipString(s, i);
    std::string key = decodeKey(s.substr(i, keyEnd - i));
    i = skipSpace(s, keyEnd);
    i = skipSpace(s, i + 1);  // the colon
    size_t valueEnd = skipValue(s, i);
    if (key == field) {
      found = s.substr(i, valueEnd - i);
    } else if (!folded && key.size() == want.size() && base::AsciiLower(key) == want) {
      folded = s.substr(i, valueEnd - i);
    }
    i = skipSpace(s, valueEnd);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return found ? found : folded;
}

}  // namespace

std::string RPCError::message() const { return fmt::format("rpc error {}: {}", code_, msg_); }

std::string encodeRequest(int64_t id, std::string_view method, const nlohmann::json& params) {
  base::JsonWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0");
  if (id != 0) w.Key("id").Int(id);
  w.Key("method").String(method);
  w.Key("params").Value(params);
  w.EndObject();
  return w.Take();
}

namespace {

std::expected<RPCResponse, base::Error> decodeParsed(const nlohmann::json& obj,
                                                     std::string_view text) {
  RPCResponse r;
  std::string version;
  if (auto s = readString(obj, "jsonrpc", version); !s) return base::Fail(s.error());
  if (auto s = readInt(obj, "id", r.id); !s) return base::Fail(s.error());
  auto err = readObject(obj, "error");
  if (!err) return base::Fail(err.error());
  if (*err) {
    int64_t code = 0;
    std::string message;
    if (auto s = readInt(**err, "code", code); !s) return base::Fail(s.error());
    if (auto s = readString(**err, "message", message); !s) return base::Fail(s.error());
    r.error = base::MakeError<RPCError>(code, std::move(message));
  }
  if (std::optional<std::string_view> raw = rawMember(text, "result")) r.result = *raw;
  return r;
}

}  // namespace

std::expected<RPCResponse, base::Error> decodeResponse(std::string_view text) {
  auto obj = parseRecord(text);
  if (!obj) return base::Fail(obj.error());
  return decodeParsed(*obj, text);
}

std::expected<std::optional<RPCResponse>, base::Error> decodeIncoming(std::string_view text) {
  auto obj = parseRecord(text);
  if (!obj) return base::Fail(obj.error());
  if (const nlohmann::json* m = member(*obj, "method");
      m && m->is_string() && !m->get_ref<const std::string&>().empty()) {
    return std::optional<RPCResponse>();
  }
  auto r = decodeParsed(*obj, text);
  if (!r) return base::Fail(r.error());
  return std::optional<RPCResponse>(std::move(*r));
}

base::Error pluginError(std::string_view name, const base::Error& cause) {
  return base::WithCause(fmt::format("plugin {}: {}", base::GoQuote(name), cause.message()), cause,
                         cause.kind());
}

base::Error pluginError(std::string_view name, std::string_view what, const base::Error& cause) {
  return base::WithCause(
      fmt::format("plugin {}: {}: {}", base::GoQuote(name), what, cause.message()), cause,
      cause.kind());
}

}  // namespace tarnwick::plugin
