/*
 * Speaks the MCP JSON-RPC protocol to one plugin server over a Transport: a handshake (initialize,
 * then notifications/initialized) records the server's prompt and resource capabilities, and later
 * requests list and call tools, prompts and resources, decoding each answer with the record
 * readers. The transport sits under tMu_. Once a supervisor is set, transportForCall replaces a
 * lost transport with a freshly handshaken one under reconnectMu_, and reportIfLost tells the
 * supervisor of each lost transport once. RemoteTool wraps one listed tool and sends tools/call
 * through the shared Client, with an optional time bound. parseToolResult tries a raw reader
 * before decoding a full tree, and start builds the transport by type and initializes the client,
 * closing it when that fails.
 */
#include "plugin/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/json_keys.h"
#include "base/json_raw.h"
#include "base/log.h"
#include "base/text.h"
#include "config/json_fields.h"
#include "plugin/decode.h"
#include "plugin/http_transport.h"
#include "plugin/stdio_transport.h"
#include "provider/schema.h"
#include "tool/args.h"

namespace tarnwick::plugin {

namespace jsonfields = config::jsonfields;

namespace {

using base::Error;
using nlohmann::json;

// One shared empty object, so each request without arguments sends {} without building it again.
const json& emptyParams() {
  static const json kEmpty = json::object();
  return kEmpty;
}

// The initialize parameters: no client capabilities, the client's name and version, and a fixed
// protocol version.
json initializeParams() {
  return json{{"capabilities", json::object()},
              {"clientInfo", {{"name", "tarnwick"}, {"version", "dev"}}},
              {"protocolVersion", "2024-11-05"}};
}

// Names the server and "decode <method>", e.g. "decode tools/list", around the cause.
Error decodeError(std::string_view server, std::string_view method, const Error& cause) {
  return pluginError(server, fmt::format("decode {}", method), cause);
}

/// Each element of the array member field, checked to be a record, handed to fn.
template <class Fn>
base::Status eachRecord(const json& obj, std::string_view field, Fn fn) {
  // When readArray finds no list, fn is never called and the result is success.
  auto list = readArray(obj, field);
  if (!list) return base::Fail(list.error());
  if (!*list) return {};
  for (const json& item : **list) {
    // Every element must pass the object check under the list's field name; the first failure
    // stops the loop, and fn sees no later element.
    if (auto s = jsonfields::Object(item, field); !s) return s;
    // A null element passes the check and reaches fn as an empty object, so its fields read as
    // their defaults.
    if (item.is_null()) {
      if (auto s = fn(json::object()); !s) return s;
      continue;
    }
    if (auto s = fn(item); !s) return s;
  }
  return {};
}

/// Reads several string fields; the first failure wins.
base::Status readStrings(const json& obj,
                         std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // Fields before the failing one have already been written to their outputs.
  for (const auto& [name, out] : fields) {
    if (auto s = jsonfields::String(obj, name, *out); !s) return s;
  }
  return {};
}

/// The raw JSON of a member kept undecoded: empty when absent, "null" when null.
std::string rawJson(const json& obj, std::string_view field) {
  // The member is re-encoded, so the text is the encoder's form rather than the server's exact
  // bytes.
  const json* v = base::FindField(obj, field);
  return v ? base::JsonEncode(*v) : std::string();
}

struct ListedTool {
  std::string name, description, schema;
  bool readOnlyHint = false;
};

// One bad item fails the whole answer, so no partial list is ever returned.
std::expected<std::vector<ListedTool>, Error> decodeToolList(std::string_view raw) {
  auto obj = parseRecord(raw);
  if (!obj) return base::Fail(obj.error());
  std::vector<ListedTool> out;
  auto s = eachRecord(*obj, "tools", [&](const json& item) -> base::Status {
    ListedTool t;
    if (auto r = readStrings(item, {{"name", &t.name}, {"description", &t.description}}); !r) {
      return r;
    }
    // Kept raw; listTools canonicalizes it.
    t.schema = rawJson(item, "inputSchema");
    // Annotations are optional; without them readOnlyHint stays false.
    auto ann = readObject(item, "annotations");
    if (!ann) return base::Fail(ann.error());
    if (*ann) {
      if (auto r = jsonfields::Bool(**ann, "readOnlyHint", t.readOnlyHint); !r) return r;
    }
    out.push_back(std::move(t));
    return {};
  });
  if (!s) return base::Fail(s.error());
  return out;
}

/// The arguments of a tool call: {} for an empty text and for null, else a JSON object.
std::expected<json, Error> decodeArguments(std::string_view args) {
  // An empty text and a JSON null both become {}; any other non-object (array, string, number)
  // fails with a message naming its kind.
  if (args.empty()) return json::object();
  auto v = base::ParseJson(args);
  if (!v) return base::Fail(v.error());
  if (v->is_null()) return json::object();
  if (!v->is_object()) {
    return base::Fail(base::NewError(
        fmt::format("json: cannot unmarshal {} into an object", tool::jsonTypeName(*v))));
  }
  return v;
}

struct Capabilities {
  bool prompts = false;
  bool resources = false;
};

/// initialize, the server's capabilities, then notifications/initialized. Capabilities that
/// do not decode are logged and read as none.
std::expected<Capabilities, Error> handshake(Transport& t, const base::Context& ctx,
                                             std::string_view server) {
  // A failed initialize fails the handshake, but capabilities that do not decode only log a
  // warning.
  auto raw = t.call(ctx, "initialize", initializeParams());
  if (!raw) return base::Fail(raw.error());
  Capabilities out;
  // A result that is not a record is folded into the capabilities error, so one warning covers
  // both cases.
  auto result = parseRecord(*raw);
  std::expected<const json*, Error> caps =
      result ? readObject(*result, "capabilities")
             : std::expected<const json*, Error>(base::Fail(result.error()));
  if (!caps) {
    base::log::Warn("plugin: parse initialize capabilities",
                    {{"server", std::string(server)}, base::log::Err(caps.error())});
  } else if (*caps) {
    // The key's presence alone turns the feature on, whatever its value.
    out.prompts = (*caps)->contains("prompts");
    out.resources = (*caps)->contains("resources");
  }
  // Sent even when capabilities failed to decode; only its own failure fails the handshake.
  if (auto s = t.notify(ctx, "notifications/initialized", emptyParams()); !s) {
    return base::Fail(s.error());
  }
  return out;
}

}  // namespace

// ---- Client --------------------------------------------------------------------------

Client::Client(std::unique_ptr<Transport> t, Spec spec)
    : t_(std::move(t)), spec_(std::move(spec)), transport_(transportWord(spec_)) {}

// Returns a copy taken under the lock, so callers keep a snapshot while listTools replaces the
// list.
std::vector<ToolInfo> Client::tools() const {
  std::lock_guard lock(toolsMu_);
  return tools_;
}

// reconnectMu_ lets one caller reconnect at a time; a caller that waited then sees the replaced
// transport, which is not lost, and takes it.
std::expected<std::shared_ptr<Transport>, Error> Client::transportForCall(
    const base::Context& ctx) {
  std::lock_guard reconnect(reconnectMu_);
  std::shared_ptr<Transport> old;
  Supervisor sup;
  {
    std::lock_guard lock(tMu_);
    // A closed, unsupervised or still live transport comes back unchanged.
    if (closed_ || !supervisor_ || !t_->lost()) return t_;
    old = t_;
    // The supervisor is copied so its callbacks run without tMu_ held.
    sup = *supervisor_;
  }
  // Built under the supervisor's lifetime context rather than the call's, so it outlives this
  // call.
  auto fresh = newTransport(sup.lifetime, spec_);
  if (fresh) {
    // The handshake is bounded by kReconnectTimeout inside ctx; the timeout is released as soon as
    // it returns.
    auto [hctx, release] = base::WithTimeout(ctx, kReconnectTimeout);
    auto caps = handshake(**fresh, hctx, name());
    release();
    // A failed handshake closes the fresh transport, and its error replaces the transport.
    if (!caps) {
      (*fresh)->close();
      fresh = base::Fail(caps.error());
    }
  }
  if (!fresh) {
    // A call the caller cancelled says nothing about the server.
    if (!ctx.Done() && sup.lost) sup.lost(fresh.error());
    // t_ is left as it was, so the next call tries to reconnect again.
    return base::Fail(fresh.error());
  }
  std::shared_ptr<Transport> next = std::move(*fresh);
  {
    std::lock_guard lock(tMu_);
    // The client was closed during the reconnect: the new transport is closed and the old t_
    // returned.
    if (closed_) {
      next->close();
      return t_;
    }
    t_ = next;
    // Cleared so a later loss of the new transport is reported again.
    reported_ = nullptr;
  }
  // The old transport is closed only after the swap and outside the lock; restored runs last.
  old->close();
  if (sup.restored) sup.restored();
  return next;
}

// Calls the supervisor's lost at most once per transport, and only when the transport itself says
// it is lost; errors from a live transport are not reported.
void Client::reportIfLost(const std::shared_ptr<Transport>& t, const Error& err) {
  std::function<void(const Error&)> lost;
  {
    std::lock_guard lock(tMu_);
    if (closed_ || !supervisor_ || reported_ == t.get() || !t->lost()) return;
    reported_ = t.get();
    lost = supervisor_->lost;
  }
  if (lost) lost(err);
}

std::expected<std::string, Error> Client::call(const base::Context& ctx, std::string_view method,
                                               const json& params) {
  auto t = transportForCall(ctx);
  if (!t) return base::Fail(t.error());
  auto r = (*t)->call(ctx, method, params);
  // Retried once, and only for a closed error on a supervised, lost transport; a second failure is
  // returned as is.
  if (!r && base::Is(r.error(), base::ErrorKind::kClosed) && supervised() && (*t)->lost()) {
    // The server was gone before the request reached it, so nothing ran: make it again on
    // a new connection.
    t = transportForCall(ctx);
    if (!t) return base::Fail(t.error());
    r = (*t)->call(ctx, method, params);
  }
  // Reported against the transport of the last attempt.
  if (!r) reportIfLost(*t, r.error());
  return r;
}

// Unlike call, a failed notification is never retried.
base::Status Client::notify(const base::Context& ctx, std::string_view method, const json& params) {
  auto t = transportForCall(ctx);
  if (!t) return base::Fail(t.error());
  auto s = (*t)->notify(ctx, method, params);
  if (!s) reportIfLost(*t, s.error());
  return s;
}

// Idempotent. Setting closed_ also stops transportForCall from reconnecting; the transport is
// closed outside the lock.
void Client::close() {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(tMu_);
    if (closed_) return;
    closed_ = true;
    t = t_;
  }
  t->close();
}

// False once closed, even when a supervisor is set.
bool Client::supervised() const {
  std::lock_guard lock(tMu_);
  return supervisor_.has_value() && !closed_;
}

// Replaces any earlier supervisor; reconnects happen only from here on.
void Client::supervise(Supervisor s) {
  std::lock_guard lock(tMu_);
  supervisor_ = std::move(s);
}

// Handshakes on the current transport and stores the two capability flags on success.
base::Status Client::initialize(const base::Context& ctx) {
  std::shared_ptr<Transport> t;
  {
    std::lock_guard lock(tMu_);
    t = t_;
  }
  auto caps = handshake(*t, ctx, name());
  if (!caps) return base::Fail(caps.error());
  hasPrompts_ = caps->prompts;
  hasResources_ = caps->resources;
  return {};
}

// Both lists are built only after the whole answer decodes, so a bad answer leaves tools_
// unchanged.
std::expected<std::vector<std::shared_ptr<tool::Tool>>, Error> Client::listTools(
    const base::Context& ctx) {
  auto raw = call(ctx, "tools/list", emptyParams());
  if (!raw) return base::Fail(raw.error());
  auto listed = decodeToolList(*raw);
  if (!listed) return base::Fail(decodeError(name(), "tools/list", listed.error()));
  std::vector<ToolInfo> infos;
  std::vector<std::shared_ptr<tool::Tool>> tools;
  for (ListedTool& t : *listed) {
    // The spec decides read-only, given the server's hint.
    bool readOnly = spec_.toolReadOnly(t.name, t.readOnlyHint);
    infos.push_back({t.name, t.description});
    // The tool keeps the exposed name for the model and the raw name for tools/call;
    // shared_from_this needs the Client owned by a shared_ptr, as start makes it.
    tools.push_back(std::make_shared<RemoteTool>(shared_from_this(), spec_.exposedToolName(t.name),
                                                 t.name, t.description,
                                                 provider::CanonicalizeSchema(t.schema), readOnly));
  }
  // Sorted by raw name; the stable sort keeps server order for equal names.
  std::stable_sort(infos.begin(), infos.end(),
                   [](const ToolInfo& a, const ToolInfo& b) { return a.Name < b.Name; });
  {
    std::lock_guard lock(toolsMu_);
    tools_ = std::move(infos);
  }
  return sortToolsByName(std::move(tools));
}

// Any bad prompt or argument fails the whole list.
std::expected<std::vector<Prompt>, Error> Client::listPrompts(const base::Context& ctx) {
  auto raw = call(ctx, "prompts/list", emptyParams());
  if (!raw) return base::Fail(raw.error());
  std::vector<Prompt> out;
  auto obj = parseRecord(*raw);
  base::Status s =
      obj ? eachRecord(*obj, "prompts",
                       [&](const json& item) -> base::Status {
                         Prompt p;
                         if (auto r = readStrings(
                                 item, {{"name", &p.Raw}, {"description", &p.Description}});
                             !r) {
                           return r;
                         }
                         auto args =
                             eachRecord(item, "arguments", [&](const json& a) -> base::Status {
                               PromptArg arg;
                               if (auto r = readStrings(
                                       a, {{"name", &arg.Name}, {"description", &arg.Description}});
                                   !r) {
                                 return r;
                               }
                               if (auto r = jsonfields::Bool(a, "required", arg.Required); !r)
                                 return r;
                               p.Args.push_back(std::move(arg));
                               return {};
                             });
                         if (!args) return args;
                         // The exposed name joins the normalized server and prompt names; Raw
                         // keeps the name sent back on prompts/get.
                         p.Name = "mcp__" + normalizeName(name()) + "__" + normalizeName(p.Raw);
                         p.Server = name();
                         // Each prompt holds the client, so Prompt::Get works after listing.
                         p.client = shared_from_this();
                         out.push_back(std::move(p));
                         return {};
                       })
          : base::Status(base::Fail(obj.error()));
  if (!s) return base::Fail(decodeError(name(), "prompts/list", s.error()));
  return out;
}

std::expected<std::string, Error> Client::getPrompt(
    const base::Context& ctx, std::string_view raw,
    const std::map<std::string, std::string>& args) {
  json params = {{"name", std::string(raw)}};
  // The arguments member is left out when there are none.
  if (!args.empty()) params["arguments"] = args;
  auto result = call(ctx, "prompts/get", params);
  if (!result) return base::Fail(result.error());
  std::string text;
  auto obj = parseRecord(*result);
  base::Status s =
      obj ? eachRecord(
                *obj, "messages",
                [&](const json& m) -> base::Status {
                  std::string role, type, body;
                  if (auto r = jsonfields::String(m, "role", role); !r) return r;
                  auto content = readObject(m, "content");
                  if (!content) return base::Fail(content.error());
                  if (*content) {
                    if (auto r = readStrings(**content, {{"type", &type}, {"text", &body}}); !r)
                      return r;
                  }
                  // Only non-empty text contents count, joined by a blank line: messages "a", an
                  // image and "b" give "a\n\nb". A role that is not a string still fails the
                  // decode.
                  if (type == "text" && !body.empty()) {
                    if (!text.empty()) text += "\n\n";
                    text += body;
                  }
                  return {};
                })
          : base::Status(base::Fail(obj.error()));
  if (!s) return base::Fail(decodeError(name(), "prompts/get", s.error()));
  return text;
}

std::expected<std::vector<Resource>, Error> Client::listResources(const base::Context& ctx) {
  auto raw = call(ctx, "resources/list", emptyParams());
  if (!raw) return base::Fail(raw.error());
  std::vector<Resource> out;
  auto obj = parseRecord(*raw);
  base::Status s =
      obj ? eachRecord(*obj, "resources",
                       [&](const json& item) -> base::Status {
                         Resource r;
                         r.Server = name();
                         if (auto st = readStrings(item, {{"uri", &r.URI},
                                                          {"name", &r.Name},
                                                          {"description", &r.Description},
                                                          {"mimeType", &r.MimeType}});
                             !st) {
                           return st;
                         }
                         out.push_back(std::move(r));
                         return {};
                       })
          : base::Status(base::Fail(obj.error()));
  if (!s) return base::Fail(decodeError(name(), "resources/list", s.error()));
  return out;
}

// Joins the text of each content item, with a placeholder for binary items.
std::expected<std::string, Error> Client::readResource(const base::Context& ctx,
                                                       std::string_view uri) {
  auto raw = call(ctx, "resources/read", json{{"uri", std::string(uri)}});
  if (!raw) return base::Fail(raw.error());
  std::string text;
  bool wrote = false;
  auto obj = parseRecord(*raw);
  base::Status s =
      obj ? eachRecord(*obj, "contents",
                       [&](const json& item) -> base::Status {
                         std::string itemURI, mime, body, blob;
                         if (auto r = readStrings(item, {{"uri", &itemURI},
                                                         {"mimeType", &mime},
                                                         {"text", &body},
                                                         {"blob", &blob}});
                             !r) {
                           return r;
                         }
                         // The separator comes before every item after the first, even one that
                         // adds nothing: "x", an empty item and "y" give "x\n\n\n\ny".
                         if (wrote) text += "\n\n";
                         wrote = true;
                         // Text wins over blob; a blob appears only as a placeholder giving its
                         // base64 length.
                         if (!body.empty()) {
                           text += body;
                         } else if (!blob.empty()) {
                           text += fmt::format("[binary resource {}, {} — {} base64 bytes omitted]",
                                               itemURI, mime, blob.size());
                         }
                         return {};
                       })
          : base::Status(base::Fail(obj.error()));
  if (!s) return base::Fail(decodeError(name(), "resources/read", s.error()));
  return text;
}

// Starts a second, separate client for the same spec, with its lifetime and handshake bounded by
// limit; on success the caller owns release through Auxiliary.
std::expected<Client::Auxiliary, Error> Client::auxiliaryClient(
    const base::Context& ctx, std::chrono::nanoseconds limit) const {
  auto [limited, release] = base::WithTimeout(ctx, limit);
  auto client = start(limited, limited, spec_);
  if (!client) {
    release();
    return base::Fail(client.error());
  }
  return Auxiliary{std::move(*client), limited, std::move(release)};
}

// A prompt without a client fails instead of calling.
std::expected<std::string, Error> Prompt::Get(
    const base::Context& ctx, const std::map<std::string, std::string>& args) const {
  if (!client)
    return base::Fail(
        base::NewError(fmt::format("prompt {} has no connection", base::GoQuote(Name))));
  return client->getPrompt(ctx, Raw, args);
}

// ---- RemoteTool -----------------------------------------------------------------------

RemoteTool::RemoteTool(std::shared_ptr<Client> client, std::string name, std::string rawName,
                       std::string desc, std::string schema, bool readOnly)
    : client_(std::move(client)),
      name_(std::move(name)),
      rawName_(std::move(rawName)),
      desc_(std::move(desc)),
      schema_(std::move(schema)),
      readOnly_(readOnly) {}

// Canonicalized again on each call, though listTools already stored the canonical form.
std::string RemoteTool::Schema() const { return provider::CanonicalizeSchema(schema_); }

tool::Result RemoteTool::Execute(const base::Context& ctx, std::string_view args) {
  auto arguments = decodeArguments(args);
  if (!arguments) return {"", base::Wrap("invalid args", arguments.error())};
  json params{{"arguments", std::move(*arguments)}, {"name", rawName_}};
  std::chrono::nanoseconds bound = client_->spec().CallTimeout;
  // A CallTimeout of zero or less means the call has no bound of its own.
  if (bound <= std::chrono::nanoseconds(0)) {
    auto raw = client_->call(ctx, "tools/call", params);
    if (!raw) return {"", raw.error()};
    return parseToolResult(*raw);
  }
  // A server that never answers (an answer under another id, one without its line feed, an
  // event stream that only keeps itself alive) must not hold the turn for ever.
  auto [callCtx, release] = base::WithTimeout(ctx, bound);
  auto raw = client_->call(callCtx, "tools/call", params);
  // Counts as a timeout only when the bounded context ended but the caller's did not; a call the
  // caller cancelled returns its own error.
  bool timedOut = !raw && !ctx.Done() && callCtx.Done();
  release();
  if (timedOut) {
    // The error has the deadline kind and names the plugin, the raw tool name and the bound.
    return {"", base::WithCause(
                    fmt::format("plugin {}: tools/call {}: no answer within {}",
                                base::GoQuote(client_->name()), rawName_, base::GoDuration(bound)),
                    base::ErrDeadlineExceeded(), base::ErrorKind::kDeadlineExceeded)};
  }
  if (!raw) return {"", raw.error()};
  return parseToolResult(*raw);
}

// ---- free functions -------------------------------------------------------------------

namespace {

// A text member as raw JSON: absent and null are nothing; false for any other kind.
bool rawText(std::optional<std::string_view> v, std::optional<std::string_view>& out) {
  // Absent and null succeed and leave out untouched; only a string (opening quote) is stored.
  if (!v || *v == "null") return true;
  if (!v->starts_with('"')) return false;
  out = *v;
  return true;
}

// The text items of a tools/call result, read without a tree of the whole answer: each
// item's text is decoded straight into the output, so a large text is held once beside the
// raw answer. Nothing when the answer is not plain (not a valid object, or a member of an
// unexpected kind): the record reader then decides, with its error texts.
std::optional<tool::Result> readPlainToolResult(std::string_view raw) {
  // After leading whitespace the answer must open an object and be valid JSON as a whole.
  size_t first = raw.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || raw[first] != '{' || !base::ValidJson(raw)) {
    return std::nullopt;
  }
  bool isError = false;
  // isError must be true, false or null; any other kind is left to the record reader.
  if (auto flag = base::JsonRawField(raw, "isError"); flag && *flag != "null") {
    if (*flag != "true" && *flag != "false") return std::nullopt;
    isError = *flag == "true";
  }
  std::vector<std::string_view> texts;
  size_t size = 0;
  // Content must be an array when present and not null.
  if (auto content = base::JsonRawField(raw, "content"); content && *content != "null") {
    if (!content->starts_with('[')) return std::nullopt;
    for (std::string_view item : base::JsonRawElements(*content)) {
      // Null items are skipped, as the record reader's empty-object items with no type are.
      if (item == "null") continue;
      if (!item.starts_with('{')) return std::nullopt;
      std::optional<std::string_view> type, body;
      if (!rawText(base::JsonRawField(item, "type"), type) ||
          !rawText(base::JsonRawField(item, "text"), body)) {
        return std::nullopt;
      }
      // The type is compared after unquoting, so escaped spellings of "text" match; items without
      // a type or text are skipped.
      if (!type || !body || base::JsonUnquote(*type) != "text") continue;
      texts.push_back(*body);
      // Quoted lengths are never shorter than the unquoted text, so this sum is enough for the
      // reserve below.
      size += body->size();
    }
  }
  std::string text;
  text.reserve(size);
  // Texts are joined with no separator, as in the fallback below.
  for (std::string_view body : texts) base::AppendJsonUnquoted(text, body);
  // An error result keeps its text beside the error.
  if (isError) {
    return tool::Result{text, base::NewError(fmt::format("plugin tool reported error: {}", text))};
  }
  return tool::Result{std::move(text), {}};
}

}  // namespace

// Falls back to a full record decode when the raw reader declines.
tool::Result parseToolResult(std::string_view raw) {
  if (auto plain = readPlainToolResult(raw)) return std::move(*plain);
  std::string text;
  bool isError = false;
  auto obj = parseRecord(raw);
  base::Status s =
      obj ? eachRecord(*obj, "content",
                       [&](const json& item) -> base::Status {
                         std::string type, body;
                         if (auto r = readStrings(item, {{"type", &type}, {"text", &body}}); !r)
                           return r;
                         // Non-text items are skipped but must still have string type and text
                         // fields.
                         if (type != "text") return {};
                         // Most results are one text item: take it without a copy.
                         if (text.empty()) {
                           text = std::move(body);
                         } else {
                           text += body;
                         }
                         return {};
                       })
          : base::Status(base::Fail(obj.error()));
  // isError is read only once content decoded.
  if (s && obj) s = jsonfields::Bool(*obj, "isError", isError);
  // A decode failure returns no text at all.
  if (!s) return {"", base::Wrap("decode tool result", s.error())};
  if (isError) {
    return {text, base::NewError(fmt::format("plugin tool reported error: {}", text))};
  }
  return {text, {}};
}

// Stable sort by exposed name, so equal names keep their order.
std::vector<std::shared_ptr<tool::Tool>> sortToolsByName(
    std::vector<std::shared_ptr<tool::Tool>> tools) {
  std::stable_sort(tools.begin(), tools.end(),
                   [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  return tools;
}

std::expected<std::unique_ptr<Transport>, Error> newTransport(const base::Context& lifetime,
                                                              const Spec& spec) {
  // The type is trimmed and lower-cased, so " HTTP " picks HTTP; an empty type means stdio.
  std::string word = base::AsciiLower(base::TrimSpace(spec.Type));
  if (word.empty() || word == "stdio") return newStdioTransport(lifetime, spec);
  if (word == "http" || word == "streamable-http" || word == "streamable_http") {
    return newHTTPTransport(spec);
  }
  // sse is recognized but rejected with its own message.
  if (word == "sse") {
    return base::Fail(base::NewError(fmt::format(
        "plugin {}: legacy sse transport not yet supported — use type=\"http\" (Streamable HTTP)",
        base::GoQuote(spec.Name))));
  }
  return base::Fail(base::NewError(
      fmt::format("unknown transport type {} (want stdio|http|sse)", base::GoQuote(spec.Type))));
}

// The transport lives under lifetime while the handshake runs under callCtx; a failed handshake
// closes the client before the error returns.
std::expected<std::shared_ptr<Client>, Error> start(const base::Context& lifetime,
                                                    const base::Context& callCtx,
                                                    const Spec& spec) {
  auto t = newTransport(lifetime, spec);
  if (!t) return base::Fail(t.error());
  auto client = std::make_shared<Client>(std::move(*t), spec);
  if (auto s = client->initialize(callCtx); !s) {
    client->close();
    return base::Fail(s.error());
  }
  return client;
}

}  // namespace tarnwick::plugin
