/*
 * Reads a project's .mcp.json into plugin entries and rewrites such a file while keeping what it
 * does not change. On load, loadMCPJSON reads the file up to kMaxMCPJSONBytes and parses it. It
 * decodes its "mcpServers" object into a name-ordered map of declarations and converts each one
 * into a PluginEntry with a normalised command line. mergeMCPJSON then adds only names the
 * configuration lacks. On rewrite, parseMCPJSONDocument keeps each top-level member as raw text
 * and the setters replace or erase members. writeMCPJSON joins the members, compacts and escapes
 * them with htmlSafeCompact, checks the result is valid JSON, indents it and writes it through a
 * temporary file.
 */
#include "config/mcp_json.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_raw.h"
#include "base/text.h"
#include "config/json_fields.h"
#include "config/plugin_cmdline.h"
#include "config/save.h"
#include "fileutil/read.h"

namespace tarnwick::config {

namespace {

using nlohmann::json;

// Gives the "mcp config <path>: <cause>" form that load.h documents for a malformed .mcp.json.
base::Error mcpError(const std::string& path, const base::Error& cause) {
  return base::Wrap(fmt::format("mcp config {}", path), cause);
}

// Raw JSON text without white space between tokens, with "<" ">" "&" U+2028 U+2029
// escaped inside strings and each invalid UTF-8 byte written as \ufffd; other escapes
// stay as written.
std::string htmlSafeCompact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool inString = false;
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i];
    // Outside a string, JSON white space is dropped and every other byte is copied; a quote both
    // is copied and opens a string.
    if (!inString) {
      if (!base::IsJsonSpace(c)) out += c;
      inString = c == '"';
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      out.append(raw.substr(i, 2));
      i += 2;
      continue;
    }
    // The closing quote is not handled here: it falls through to DecodeRune and is copied as one
    // byte.
    if (c == '"') inString = false;
    if (c == '<' || c == '>' || c == '&') {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      ++i;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(raw, i);
    // A size of 1 with kRuneError marks one undecodable byte. A correctly encoded U+FFFD decodes
    // with size 3 and is kept as it stands.
    if (r.rune == base::kRuneError && r.size == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.rune));
    } else {
      out.append(raw.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

}  // namespace

std::expected<mcpServerSpec, base::Error> decodeMCPServerSpec(const json& v) {
  // Each check runs only while the previous one succeeded, so the first type error is the one
  // returned and the object check guards all the field reads.
  mcpServerSpec s;
  base::Status st = jsonfields::Object(v, "mcpServerSpec");
  if (st) st = jsonfields::String(v, "type", s.Type);
  if (st) st = jsonfields::String(v, "command", s.Command);
  if (st) st = jsonfields::StringList(v, "args", s.Args);
  if (st) st = jsonfields::StringMap(v, "env", s.Env);
  if (st) st = jsonfields::String(v, "url", s.URL);
  if (st) st = jsonfields::StringMap(v, "headers", s.Headers);
  if (st) st = jsonfields::OptBool(v, "auto_start", s.AutoStart);
  if (!st) return base::Fail(st.error());
  return s;
}

std::expected<mcpServerSpec, base::Error> decodeMCPServerSpecText(std::string_view text) {
  auto value = base::ParseJson(text);
  if (!value) return base::Fail(value.error());
  return decodeMCPServerSpec(*value);
}

std::expected<mcpServerSpecs, base::Error> decodeMCPServerSpecs(const json& obj,
                                                                std::string_view key) {
  auto objects = jsonfields::ObjectMap(obj, key);
  if (!objects) return base::Fail(objects.error());
  mcpServerSpecs specs;
  // A single declaration that fails to decode fails the whole map; there is no partial result.
  for (const auto& [name, v] : *objects) {
    auto spec = decodeMCPServerSpec(v);
    if (!spec) return base::Fail(spec.error());
    specs.insert_or_assign(name, std::move(*spec));
  }
  return specs;
}

std::expected<std::vector<PluginEntry>, base::Error> loadMCPJSON(const std::string& path) {
  auto file = fileutil::ReadRegularFile(path, kMaxMCPJSONBytes);
  if (!file) {
    // Only a missing file counts as "no servers"; a permission or other read error is reported
    // with the path.
    if (base::Is(file.error(), base::ErrorKind::kNotExist)) return std::vector<PluginEntry>{};
    return base::Fail(mcpError(path, file.error()));
  }
  if (file->Truncated) {
    // With the 16 << 20 limit the shift gives 16, so the message reads "larger than 16 MiB".
    return base::Fail(
        mcpError(path, base::NewError(fmt::format("larger than {} MiB", kMaxMCPJSONBytes >> 20))));
  }
  auto doc = base::ParseJson(file->Text);
  if (!doc) return base::Fail(mcpError(path, doc.error()));
  // The root must be an object before its "mcpServers" field is looked up.
  if (auto st = jsonfields::Object(*doc, "mcp config document"); !st) {
    return base::Fail(mcpError(path, st.error()));
  }
  auto specs = decodeMCPServerSpecs(*doc, "mcpServers");
  if (!specs) return base::Fail(mcpError(path, specs.error()));
  return specsToEntries(*specs);
}

std::vector<PluginEntry> specsToEntries(const mcpServerSpecs& specs,
                                        const std::set<std::string>& skip) {
  std::vector<PluginEntry> out;
  // Iterating the std::map yields entries in ascending name order.
  for (const auto& [name, spec] : specs) {
    if (!skip.contains(name)) out.push_back(pluginEntryFromMCPSpec(name, spec));
  }
  return out;
}

PluginEntry pluginEntryFromMCPSpec(const std::string& name, const mcpServerSpec& spec) {
  // Normalisation runs after the copy, so pluginFromMCPServerSpec stays the as-written form.
  return NormalizePluginCommandLine(pluginFromMCPServerSpec(name, spec)).Entry;
}

PluginEntry pluginFromMCPServerSpec(const std::string& name, const mcpServerSpec& spec) {
  return PluginEntry{.Name = name,
                     .Type = spec.Type,
                     .Command = spec.Command,
                     .Args = spec.Args,
                     .Env = spec.Env,
                     .URL = spec.URL,
                     .Headers = spec.Headers,
                     .AutoStart = spec.AutoStart};
}

void mergeMCPJSON(Config& cfg, const std::vector<PluginEntry>& entries) {
  std::set<std::string> names;
  // Names are seeded from the configured plugins first, so insert().second is false for them and
  // for any repeat in entries; the first entry of a name wins.
  for (const PluginEntry& p : cfg.Plugins) names.insert(p.Name);
  for (const PluginEntry& e : entries) {
    if (names.insert(e.Name).second) cfg.Plugins.push_back(e);
  }
}

std::expected<MCPJSONDocument, base::Error> parseMCPJSONDocument(std::string_view text) {
  auto parsed = base::ParseJson(text);
  // The whole text is parsed first, so the raw member splitter below only ever sees valid JSON.
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) {
    return base::Fail(base::NewError(
        fmt::format("json: cannot unmarshal {} into an object", parsed->type_name())));
  }
  MCPJSONDocument doc;
  for (const base::RawMember& m : base::JsonRawMembers(text)) {
    doc.insert_or_assign(m.name, std::string(m.raw));
  }
  return doc;
}

std::string encodeMCPJSONObject(const MCPJSONDocument& doc) {
  std::string out = "{";
  for (const auto& [key, raw] : doc) {
    // A size above 1 means at least one member follows the opening "{", so a separator is needed.
    if (out.size() > 1) out += ',';
    // An empty raw value is written as null, which keeps the joined object parseable.
    out += base::JsonQuote(key, true) + ":" + (raw.empty() ? std::string("null") : raw);
  }
  return out + "}";
}

base::Status writeMCPJSON(const std::string& path, const MCPJSONDocument& doc) {
  // Compaction runs before validation so that the escaped text is what gets checked. The check
  // catches a member whose raw text, set through the document map, is not a JSON value.
  std::string compact = htmlSafeCompact(encodeMCPJSONObject(doc));
  if (!base::ValidJson(compact)) {
    return base::Fail(mcpError(path, base::NewError("json: a value is not valid JSON")));
  }
  std::string data = base::JsonIndent(compact, "  ") + "\n";

  // The same "mcp config <path>" prefix is passed for write errors, so they match the load errors.
  return writeThroughTemp(path, data, ".mcp.", ".json.tmp", fmt::format("mcp config {}", path));
}

void setMCPJSONStringMap(MCPJSONDocument& obj, const std::string& key, const StringMap& m) {
  if (m.empty()) {
    obj.erase(key);
    return;
  }
  base::JsonWriter w(true);
  w.BeginObject();
  // Keys come out in the map's ascending order.
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
  obj.insert_or_assign(key, w.Take());
}

void setMCPJSONString(MCPJSONDocument& obj, const std::string& key, std::string_view text) {
  if (text.empty()) {
    obj.erase(key);
    return;
  }
  obj.insert_or_assign(key, base::JsonQuote(text, true));
}

}  // namespace tarnwick::config
