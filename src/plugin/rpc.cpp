#include "plugin/rpc.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_raw.h"
#include "base/text.h"
#include "config/json_fields.h"
#include "plugin/decode.h"

namespace tarnwick::plugin {

namespace jsonfields = config::jsonfields;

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
  if (auto s = jsonfields::String(obj, "jsonrpc", version); !s) return base::Fail(s.error());
  if (auto s = readInt(obj, "id", r.id); !s) return base::Fail(s.error());
  auto err = readObject(obj, "error");
  if (!err) return base::Fail(err.error());
  if (*err) {
    int64_t code = 0;
    std::string message;
    if (auto s = readInt(**err, "code", code); !s) return base::Fail(s.error());
    if (auto s = jsonfields::String(**err, "message", message); !s) return base::Fail(s.error());
    r.error = base::MakeError<RPCError>(code, std::move(message));
  }
  if (std::optional<std::string_view> raw = base::JsonRawField(text, "result")) r.result = *raw;
  return r;
}

// The message as a record of only the members the envelope is read from (names compared
// ignoring case, as the record readers find them). The whole text is checked to be valid
// JSON, but the result, which can be megabytes, and a request's params never become a
// tree: the result is kept as raw text and decoded once, by whoever asked for it. Text
// that is no object goes to the record reader, for its error.
std::expected<nlohmann::json, base::Error> parseEnvelope(std::string_view text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{' || !base::ValidJson(text)) {
    return parseRecord(text);
  }
  nlohmann::json head = nlohmann::json::object();
  for (const base::RawMember& m : base::JsonRawMembers(text)) {
    std::string name = base::AsciiLower(m.name);
    if (name != "jsonrpc" && name != "id" && name != "error" && name != "method") continue;
    auto v = base::ParseJson(m.raw);
    if (!v) return base::Fail(v.error());
    head[m.name] = std::move(*v);
  }
  return head;
}

}  // namespace

std::expected<RPCResponse, base::Error> decodeResponse(std::string_view text) {
  auto obj = parseEnvelope(text);
  if (!obj) return base::Fail(obj.error());
  return decodeParsed(*obj, text);
}

std::expected<std::optional<RPCResponse>, base::Error> decodeIncoming(std::string_view text) {
  auto obj = parseEnvelope(text);
  if (!obj) return base::Fail(obj.error());
  if (const nlohmann::json* m = member(*obj, "method");
      m && m->is_string() && !m->get_ref<const std::string&>().empty()) {
    return std::optional<RPCResponse>();
  }
  auto r = decodeParsed(*obj, text);
  if (!r) return base::Fail(r.error());
  return std::optional<RPCResponse>(std::move(*r));
}

base::Error messageTooLarge() {
  return base::NewError(fmt::format("response exceeds {} MiB", kMessageLimit >> 20));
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
