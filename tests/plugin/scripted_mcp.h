// An MCP server on the scripted local HTTP server, for cases that need exact answers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "plugin/server_entry.h"
#include "support/scripted_server.h"

namespace tarnwick::plugin::testutil {

using nlohmann::json;
using testsupport::JsonResponse;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

inline std::string Reply(int64_t id, const json& result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
}

inline ScriptedResponse Accepted() { return ScriptedResponse{.status = 202}; }

/// An MCP server on the scripted HTTP server: POST /mcp is answered by the test's function
/// with the message's method and id, or by a small default server.
class ScriptedMCP {
 public:
  using Answer = std::function<std::optional<ScriptedResponse>(
      const std::string& method, int64_t id, const RecordedRequest& req)>;
  explicit ScriptedMCP(Answer answer = nullptr) : answer_(std::move(answer)) {
    server_.Route("POST", "/mcp", [this](const RecordedRequest& req) {
      json msg = json::parse(req.body);
      std::string method = msg.value("method", "");
      int64_t id = msg.value("id", int64_t{0});
      if (answer_) {
        if (auto r = answer_(method, id, req)) return *r;
      }
      return Default(method, id);
    });
  }
  static ScriptedResponse Default(const std::string& method, int64_t id) {
    if (id == 0) return Accepted();
    if (method == "initialize") return JsonResponse(Reply(id, {{"capabilities", json::object()}}));
    if (method == "tools/list") {
      return JsonResponse(Reply(id, {{"tools", json::array({{{"name", "t"}}})}}));
    }
    if (method == "tools/call") {
      return JsonResponse(
          Reply(id, {{"content", json::array({{{"type", "text"}, {"text", "ok"}}})}}));
    }
    return JsonResponse(json{{"jsonrpc", "2.0"},
                             {"id", id},
                             {"error", {{"code", -32601}, {"message", "Method not found"}}}}
                            .dump());
  }
  /// Answers the given methods with the given results, everything else by Default.
  static Answer Results(std::map<std::string, json> results) {
    return
        [results = std::move(results)](const std::string& method, int64_t id,
                                       const RecordedRequest&) -> std::optional<ScriptedResponse> {
          auto it = results.find(method);
          if (it == results.end()) return std::nullopt;
          return JsonResponse(Reply(id, it->second));
        };
  }
  Spec spec(std::string name = "h") const {
    Spec s;
    s.Name = std::move(name);
    s.Type = "http";
    s.URL = server_.BaseURL() + "/mcp";
    return s;
  }
  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  int Port() const { return server_.Port(); }

 private:
  Answer answer_;
  testsupport::ScriptedServer server_;
};

}  // namespace tarnwick::plugin::testutil
