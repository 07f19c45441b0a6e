/*
 * Decodes the JSON params of the session requests and of a permission reply into protocol structs,
 * and joins a prompt's content blocks into one text. Each public decoder first turns the raw text
 * into one object with parseRecord, then reads its fields with the jf helpers. Nested readers run
 * as chains: servers, then each server, then its env; and prompt, then each block, then its
 * resource. Every reader returns the first error it meets. A null nested value leaves the target
 * at its defaults.
 */
#include <fmt/format.h>

#include "acp/protocol.h"
#include "base/json.h"
#include "base/text.h"
#include "config/json_fields.h"

namespace tarnwick::acp {

namespace {

using nlohmann::json;
namespace jf = config::jsonfields;

// The params text as one record: an object, or null for an empty one.
std::expected<json, base::Error> parseRecord(std::string_view raw, std::string_view what) {
  // Text made only of spaces, tabs, CR or LF fails before any parsing, so blank params are an
  // error here; sessionNew avoids this by skipping decoding when raw is empty.
  if (raw.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Fail(base::NewError("unexpected end of JSON input"));
  }
  auto v = base::ParseJson(raw);
  if (!v) return v;
  if (auto st = jf::Object(*v, what); !st) return base::Fail(st.error());
  // A null that passed the object check becomes an empty object, so the field lookups below run on
  // it and every field keeps its default.
  if (v->is_null()) return json::object();
  return v;
}

// The array member key, or nullptr when it is absent or null; a non-array fails.
std::expected<const json*, base::Error> arrayField(const json& obj, std::string_view key) {
  const json* v = jf::Field(obj, key);
  if (!v || v->is_null()) return nullptr;
  // Anything that is not an object, string or bool is reported as "number", so the message reads
  // like "cannot unmarshal string into field "prompt" of type array".
  if (!v->is_array()) {
    return base::Fail(
        base::NewError(fmt::format("json: cannot unmarshal {} into field {} of type array",
                                   v->is_object()    ? "object"
                                   : v->is_string()  ? "string"
                                   : v->is_boolean() ? "bool"
                                                     : "number",
                                   base::GoQuote(key))));
  }
  return v;
}

base::Status readResource(const json& v, ResourceContents& out) {
  if (auto st = jf::Object(v, "ResourceContents"); !st) return st;
  // A null resource leaves out untouched.
  if (v.is_null()) return {};
  if (auto st = jf::String(v, "uri", out.uri); !st) return st;
  if (auto st = jf::String(v, "mimeType", out.mimeType); !st) return st;
  return jf::String(v, "text", out.text);
}

base::Status readBlock(const json& v, ContentBlock& out) {
  if (auto st = jf::Object(v, "ContentBlock"); !st) return st;
  if (v.is_null()) return {};
  // The four strings are read in this order, and the first failure returns with the earlier fields
  // already written into out.
  for (auto [key, dst] : {std::pair{"type", &out.type}, std::pair{"text", &out.text},
                          std::pair{"mimeType", &out.mimeType}, std::pair{"data", &out.data}}) {
    if (auto st = jf::String(v, key, *dst); !st) return st;
  }
  const json* r = jf::Field(v, "resource");
  // An absent or null resource leaves out.resource empty, which FlattenPrompt and the encoder both
  // test before using it.
  if (r && !r->is_null()) {
    out.resource.emplace();
    if (auto st = readResource(*r, *out.resource); !st) return st;
  }
  return {};
}

base::Status readServer(const json& v, MCPServerSpec& out) {
  if (auto st = jf::Object(v, "MCPServerSpec"); !st) return st;
  if (v.is_null()) return {};
  for (auto [key, dst] : {std::pair{"name", &out.name}, std::pair{"type", &out.type},
                          std::pair{"command", &out.command}}) {
    if (auto st = jf::String(v, key, *dst); !st) return st;
  }
  if (auto st = jf::StringList(v, "args", out.args); !st) return st;
  // A missing env passes nullptr, which DecodeMCPEnv turns into a default MCPEnv; mcpSpecs copies
  // env only when it tests true.
  auto env = DecodeMCPEnv(jf::Field(v, "env"));
  if (!env) return base::Fail(env.error());
  out.env = std::move(*env);
  return {};
}

base::Status readServers(const json& obj, std::vector<MCPServerSpec>& out) {
  auto list = arrayField(obj, "mcpServers");
  if (!list) return base::Fail(list.error());
  // An absent or null list leaves out unchanged. Otherwise entries are appended in order, and a
  // bad entry stops the loop.
  if (!*list) return {};
  for (const json& e : **list) {
    MCPServerSpec s;
    if (auto st = readServer(e, s); !st) return st;
    out.push_back(std::move(s));
  }
  return {};
}

// A list of {name,value} objects as a record decoder reads it: false when the value is no
// such list (then the other shape is tried).
bool readEnvList(const json& v, std::vector<EnvVariable>& out) {
  if (!v.is_array()) return false;
  for (const json& e : v) {
    EnvVariable var;
    // A null entry is kept as a variable with an empty name, so DecodeMCPEnv later rejects it as a
    // missing name.
    if (!e.is_null()) {
      // One non-object entry, or one with a non-string name or value, rejects the whole array.
      // Because an array is not an object, DecodeMCPEnv then falls to its generic error:
      // [{"name":"A","value":"1"}, 5] fails that way.
      if (!e.is_object()) return false;
      if (!jf::String(e, "name", var.name) || !jf::String(e, "value", var.value)) return false;
    }
    out.push_back(std::move(var));
  }
  return true;
}

}  // namespace

std::expected<MCPEnv, base::Error> DecodeMCPEnv(const json* v) {
  if (!v || v->is_null()) return MCPEnv();
  std::vector<EnvVariable> list;
  if (readEnvList(*v, list)) {
    std::map<std::string, std::string> env;
    for (size_t i = 0; i < list.size(); ++i) {
      // A blank name is reported with its index: in [{"name":"A"},{"name":" "}] the error is
      // "env[1].name is required".
      if (base::TrimSpace(list[i].name).empty()) {
        return base::Fail(base::NewError(fmt::format("env[{}].name is required", i)));
      }
      // When a name repeats, the later value wins.
      env[list[i].name] = list[i].value;
    }
    return env;
  }
  // The second accepted shape is a plain object such as {"K":"v"}. A null value is stored as an
  // empty string, and any other non-string value rejects the object.
  if (v->is_object()) {
    std::map<std::string, std::string> env;
    bool allStrings = true;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_null()) {
        env[it.key()];
      } else if (it->is_string()) {
        env[it.key()] = it->get<std::string>();
      } else {
        allStrings = false;
        break;
      }
    }
    if (allStrings) return env;
  }
  return base::Fail(base::NewError("env must be an array of {name,value} objects"));
}

std::expected<SessionNewParams, base::Error> DecodeSessionNewParams(std::string_view raw) {
  auto obj = parseRecord(raw, "SessionNewParams");
  if (!obj) return base::Fail(obj.error());
  SessionNewParams p;
  // Both fields are optional; an absent cwd stays empty and is resolved later by the service.
  if (auto st = jf::String(*obj, "cwd", p.cwd); !st) return base::Fail(st.error());
  if (auto st = readServers(*obj, p.mcpServers); !st) return base::Fail(st.error());
  return p;
}

std::expected<SessionLoadParams, base::Error> DecodeSessionLoadParams(std::string_view raw) {
  auto obj = parseRecord(raw, "SessionLoadParams");
  if (!obj) return base::Fail(obj.error());
  SessionLoadParams p;
  if (auto st = jf::String(*obj, "sessionId", p.sessionId); !st) return base::Fail(st.error());
  if (auto st = jf::String(*obj, "cwd", p.cwd); !st) return base::Fail(st.error());
  if (auto st = readServers(*obj, p.mcpServers); !st) return base::Fail(st.error());
  return p;
}

std::expected<SessionPromptParams, base::Error> DecodeSessionPromptParams(std::string_view raw) {
  auto obj = parseRecord(raw, "SessionPromptParams");
  if (!obj) return base::Fail(obj.error());
  SessionPromptParams p;
  if (auto st = jf::String(*obj, "sessionId", p.sessionId); !st) return base::Fail(st.error());
  auto list = arrayField(*obj, "prompt");
  if (!list) return base::Fail(list.error());
  if (*list) {
    for (const json& e : **list) {
      ContentBlock b;
      if (auto st = readBlock(e, b); !st) return base::Fail(st.error());
      p.prompt.push_back(std::move(b));
    }
  }
  return p;
}

std::expected<SessionIDParams, base::Error> DecodeSessionIDParams(std::string_view raw) {
  auto obj = parseRecord(raw, "SessionIDParams");
  if (!obj) return base::Fail(obj.error());
  SessionIDParams p;
  if (auto st = jf::String(*obj, "sessionId", p.sessionId); !st) return base::Fail(st.error());
  return p;
}

std::expected<SessionListParams, base::Error> DecodeSessionListParams(std::string_view raw) {
  auto obj = parseRecord(raw, "SessionListParams");
  if (!obj) return base::Fail(obj.error());
  SessionListParams p;
  if (auto st = jf::String(*obj, "cwd", p.cwd); !st) return base::Fail(st.error());
  if (auto st = jf::String(*obj, "cursor", p.cursor); !st) return base::Fail(st.error());
  return p;
}

std::expected<PermissionRequestResult, base::Error> DecodePermissionRequestResult(
    std::string_view raw) {
  auto obj = parseRecord(raw, "PermissionRequestResult");
  if (!obj) return base::Fail(obj.error());
  PermissionRequestResult r;
  const json* o = jf::Field(*obj, "outcome");
  // An absent or null outcome returns a result whose outcome fields stay empty.
  if (!o || o->is_null()) return r;
  if (auto st = jf::Object(*o, "PermissionOutcome"); !st) return base::Fail(st.error());
  if (auto st = jf::String(*o, "outcome", r.outcome.outcome); !st) return base::Fail(st.error());
  if (auto st = jf::String(*o, "optionId", r.outcome.optionId); !st) return base::Fail(st.error());
  return r;
}

// Text blocks and embedded resource text are joined with a blank line between them; every other
// block type is skipped. For example, "hi", an image and a resource "doc" give "hi\n\ndoc". Empty
// texts add no separator, and the final trim turns a whitespace-only prompt into "", which
// sessionPrompt rejects.
std::string FlattenPrompt(const std::vector<ContentBlock>& blocks) {
  std::string out;
  auto add = [&](std::string_view text) {
    if (!out.empty()) out += "\n\n";
    out += text;
  };
  for (const ContentBlock& b : blocks) {
    if (b.type == "text" && !b.text.empty()) {
      add(b.text);
    } else if (b.type == "resource" && b.resource && !b.resource->text.empty()) {
      add(b.resource->text);
    }
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace tarnwick::acp
