#include "plugin/rpc.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_raw.h"
#include "base/text.h"
#include "config/json_fields.h"
#include "plugin/decode.h"

namespace tarnwick::plugin {

namespace jsonfields = config::jsonfields;

namespace {

/// The raw text of a top-level member of a valid JSON object, found as FindField finds it:
/// the last member of exactly that name, else the first whose name equals it ignoring ASCII
/// case; nullopt when there is none.
std::optional<std::string_view> rawMember(std::string_view s, std::string_view field) {
  std::optional<std::string_view> found, folded;
  std::string want = base::AsciiLower(field);
  for (const base::RawMember& m : base::JsonRawMembers(s)) {
    if (m.name == field) {
      found = m.raw;
    } else if (!folded && m.name.size() == want.size() && base::AsciiLower(m.name) == want) {
      folded = m.raw;
    }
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
