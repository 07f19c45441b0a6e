/*
 * Renders, measures and encodes chat message content, and writes and reads the conversation-log
 * JSON line of a Message. Content is a variant, so each function checks its cases in the same
 * order: absent, text, parts list, then RawContent. RawContent is parsed again each time it is
 * rendered or measured, so a parts list read back from a log renders and measures like the parts
 * it came from. MarshalMessage writes through base::JsonWriter, while UnmarshalMessage reads
 * through nlohmann::json. It keeps a string content as text and turns any other non-null content
 * into RawContent. Pricing turns Usage counts into a cost at per-million rates.
 */
#include "provider/message.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace tarnwick::provider {

// An empty Currency falls back to the ¥ sign, so every price shows some symbol.
std::string Pricing::Symbol() const { return Currency.empty() ? std::string("¥") : Currency; }

double Pricing::Cost(const Usage& u) const {
  // Rates are per million tokens, so the weighted sum is divided by 1e6. For example, 2,000 output
  // tokens at 8, 10,000 miss tokens at 2 and 50,000 hit tokens at 0.5 give
  // (16,000+20,000+25,000)/1e6 = 0.061. PromptTokens and TotalTokens take no part; input is priced
  // only through the miss and hit counts.
  return (static_cast<double>(u.CompletionTokens) * Output +
          (static_cast<double>(u.CacheMissTokens) * Input +
           static_cast<double>(u.CacheHitTokens) * CacheHit)) /
         1'000'000.0;
}

// A null pricing gets the same default symbol as an empty Currency.
std::string PricingSymbol(const Pricing* p) { return p ? p->Symbol() : std::string("¥"); }

namespace {

// A generic value read back from a log is usually the parts list it was saved from; it is
// rendered like one (texts of "text" parts, URL lengths of image parts) so that a reloaded
// multimodal message is not taken for its raw JSON (base64 images included). Any other
// value renders as its JSON text.
bool partsShaped(const nlohmann::json& v) {
  // Every element must be an object with a string "type". An empty array also passes and renders
  // as "" with length 0.
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_object()) return false;
    auto t = e.find("type");
    if (t == e.end() || !t->is_string()) return false;
  }
  return true;
}

std::string stringMember(const nlohmann::json& obj, const char* key) {
  // Absent and non-string members both read as "", so a malformed part contributes nothing instead
  // of failing.
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Both results of one parse, so ContentString and ContentLen agree on what a raw value holds.
struct RawRendering {
  std::string text;
  int64_t len = 0;
};

RawRendering renderRaw(const RawContent& raw) {
  auto v = base::ParseJson(raw.json);
  // Unparseable JSON or any other shape falls back to the raw text, with its byte size as the
  // length.
  if (!v || !partsShaped(*v)) return {raw.json, static_cast<int64_t>(raw.json.size())};
  RawRendering out;
  for (const auto& e : *v) {
    std::string type = stringMember(e, "type");
    // Only text parts add to the text. Image parts add only their URL length to len, so a base64
    // data URL counts toward budgeting but never shows up as text. Parts of other types are
    // ignored.
    if (type == "text") {
      std::string text = stringMember(e, "text");
      out.len += static_cast<int64_t>(text.size());
      out.text += text;
    } else if (type == "image_url") {
      auto img = e.find("image_url");
      // An image_url member that is missing or not an object adds nothing.
      if (img != e.end() && img->is_object()) {
        out.len += static_cast<int64_t>(stringMember(*img, "url").size());
      }
    }
  }
  return out;
}

}  // namespace

// Text parts are joined with no separator, so text parts "a" and "b" give "ab"; image parts add
// nothing.
std::string ContentString(const Content& c) {
  if (c.Absent()) return {};
  if (const auto* t = c.Text()) return *t;
  if (const auto* parts = c.Parts()) {
    std::string out;
    for (const ContentPart& p : *parts) {
      if (p.Type == "text") out += p.Text;
    }
    return out;
  }
  return renderRaw(*c.Raw()).text;
}

// Counts bytes, not characters. Image parts add their URL bytes only when they carry an ImageURL.
int64_t ContentLen(const Content& c) {
  if (c.Absent()) return 0;
  if (const auto* t = c.Text()) return static_cast<int64_t>(t->size());
  if (const auto* parts = c.Parts()) {
    int64_t n = 0;
    for (const ContentPart& p : *parts) {
      if (p.Type == "text") n += static_cast<int64_t>(p.Text.size());
      // A URL counts only on a part typed image_url; an ImageURL on a part of another type is not
      // counted.
      if (p.Type == "image_url" && p.ImageURL) n += static_cast<int64_t>(p.ImageURL->URL.size());
    }
    return n;
  }
  // RawContent is parsed again here, separately from any ContentString call on the same value.
  return renderRaw(*c.Raw()).len;
}

namespace {

// Absent content writes null, and a text writes a string even when empty. Each part always writes
// "type", but writes "text" and "image_url" only when non-empty or present, so an empty text part
// becomes {"type":"text"}.
void writeContent(base::JsonWriter& w, const Content& c) {
  if (c.Absent()) {
    w.Null();
  } else if (const auto* t = c.Text()) {
    w.String(*t);
  } else if (const auto* parts = c.Parts()) {
    w.BeginArray();
    for (const ContentPart& p : *parts) {
      w.BeginObject().Key("type").String(p.Type);
      if (!p.Text.empty()) w.Key("text").String(p.Text);
      if (p.ImageURL) {
        w.Key("image_url").BeginObject().Key("url").String(p.ImageURL->URL);
        if (!p.ImageURL->Detail.empty()) w.Key("detail").String(p.ImageURL->Detail);
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndArray();
  } else {
    // The stored compact encoding is written out verbatim, so a parts list read from a log is
    // written back with the same bytes.
    w.Raw(c.Raw()->json);
  }
}

// Reads a text member; absent or null gives "", another type is an error, as a strict
// decoder of the stored format must report.
bool stringField(const nlohmann::json& obj, const char* key, std::string& out, base::Error& err) {
  auto it = obj.find(key);
  // Leaves out untouched on absent or null, so those fields keep their defaults.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    err = base::NewError(std::string("json: cannot unmarshal ") + it->type_name() +
                         " into field \"" + key + "\" of type string");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

}  // namespace

// Absent content yields the text null.
std::string MarshalContent(const Content& c) {
  base::JsonWriter w;
  writeContent(w, c);
  return w.Take();
}

std::string MarshalMessage(const Message& m) {
  // The line is about as long as its strings; room for them up front keeps a large
  // message from doubling its buffer (and briefly holding two copies) while it is written.
  size_t size = 128 + m.Role.size() + m.ReasoningContent.size() + m.ReasoningSignature.size() +
                m.ToolCallID.size() + m.Name.size();
  // Only text content is sized up front; parts and raw content grow the buffer as it is written.
  if (const std::string* text = m.Content.Text()) size += text->size();
  for (const ToolCall& tc : m.ToolCalls) {
    // Each tool call adds a fixed allowance for its keys and punctuation on top of its strings.
    size += 48 + tc.ID.size() + tc.Name.size() + tc.Arguments.size();
  }
  base::JsonWriter w;
  w.Reserve(size);
  w.BeginObject().Key("role").String(m.Role);
  // Absent content omits the key, while an empty text writes "content":"". UnmarshalMessage maps
  // these back to absent and "", so the two stay distinct after a round trip.
  if (!m.Content.Absent()) {
    w.Key("content");
    writeContent(w, m.Content);
  }
  if (!m.ReasoningContent.empty()) w.Key("reasoning_content").String(m.ReasoningContent);
  if (!m.ReasoningSignature.empty()) w.Key("reasoning_signature").String(m.ReasoningSignature);
  if (!m.ToolCalls.empty()) {
    w.Key("tool_calls").BeginArray();
    for (const ToolCall& tc : m.ToolCalls) {
      // Every tool call writes all three keys, even empty ones.
      w.BeginObject()
          .Key("id").String(tc.ID)
          .Key("name").String(tc.Name)
          .Key("arguments").String(tc.Arguments)
          .EndObject();
    }
    w.EndArray();
  }
  if (!m.ToolCallID.empty()) w.Key("tool_call_id").String(m.ToolCallID);
  if (!m.Name.empty()) w.Key("name").String(m.Name);
  w.EndObject();
  return w.Take();
}

std::expected<Message, base::Error> UnmarshalMessage(std::string_view json) {
  // Parse errors from base::ParseJson pass through unchanged; a top level that is not an object is
  // rejected with its type name.
  auto parsed = base::ParseJson(json);
  if (!parsed) return base::Fail(parsed.error());
  const nlohmann::json& obj = *parsed;
  if (!obj.is_object()) {
    return base::Fail(base::NewError(std::string("json: cannot unmarshal ") + obj.type_name() +
                                     " into a message"));
  }
  Message m;
  base::Error err;
  // The && chain stops at the first field of the wrong type, so err holds that field's message; m
  // is then discarded.
  bool ok = stringField(obj, "role", m.Role, err) &&
            stringField(obj, "reasoning_content", m.ReasoningContent, err) &&
            stringField(obj, "reasoning_signature", m.ReasoningSignature, err) &&
            stringField(obj, "tool_call_id", m.ToolCallID, err) &&
            stringField(obj, "name", m.Name, err);
  if (!ok) return base::Fail(err);
  // Absent or null content leaves Content absent, and a string stays text. Any other value (array,
  // object, number) is re-encoded compactly and kept as RawContent; that is how a saved parts list
  // comes back.
  if (auto it = obj.find("content"); it != obj.end() && !it->is_null()) {
    if (it->is_string()) {
      m.Content = it->get<std::string>();
    } else {
      m.Content = RawContent{base::JsonEncode(*it)};
    }
  }
  // A null tool_calls counts as absent. Otherwise it must be an array of objects, and any bad
  // element fails the whole message, so no partial list is returned.
  if (auto it = obj.find("tool_calls"); it != obj.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(base::NewError("json: tool_calls is not an array"));
    for (const auto& tc : *it) {
      if (!tc.is_object()) return base::Fail(base::NewError("json: tool call is not an object"));
      ToolCall call;
      if (!stringField(tc, "id", call.ID, err) || !stringField(tc, "name", call.Name, err) ||
          !stringField(tc, "arguments", call.Arguments, err)) {
        return base::Fail(err);
      }
      m.ToolCalls.push_back(std::move(call));
    }
  }
  return m;
}

}  // namespace tarnwick::provider
