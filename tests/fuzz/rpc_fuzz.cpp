// MCP JSON-RPC messages: a message read as a response keeps its result as valid JSON text
// (or none), a request built around any parsed value is one valid JSON object carrying
// that value, and reading never fails other than with an error value.
#include <string>

#include "base/json.h"
#include "fuzz.h"
#include "plugin/rpc.h"

namespace tarnwick::fuzz {

void FuzzRpc(std::string_view data) {
  auto incoming = plugin::decodeIncoming(data);
  if (incoming && *incoming) {
    const plugin::RPCResponse& r = **incoming;
    Check(r.result.empty() || base::ValidJson(r.result), "a response's result is not JSON");
    Check(base::ValidJson(data), "a response was read from text that is not JSON");
  }
  auto params = base::ParseJson(data);
  if (!params || !params->is_object()) return;
  std::string request = plugin::encodeRequest(7, "tools/call", *params);
  auto back = base::ParseJson(request);
  Check(back.has_value(), "an encoded request is not JSON");
  Check(back->value("id", 0) == 7 && back->value("method", "") == "tools/call",
        "an encoded request lost its id or method");
  Check(base::JsonEncode(back->at("params")) == base::JsonEncode(*params),
        "an encoded request changed its params");
}

}  // namespace tarnwick::fuzz
