/*
 * Reads a TOML configuration file, screens and parses its text, and copies the keys it knows onto
 * a Config. ReadTOMLFile opens the file, ReadConfigText caps its size, and ParseTOML runs
 * refuseBareCharacters before toml::parse, turning parse exceptions into errors. DecodeTOML then
 * walks the parsed table with one Decoder, handing each section to a decode function that calls
 * the Decoder's get, table and tables. A key that is absent leaves its Config field as it was, so
 * defaults or earlier values survive. The Decoder keeps only the first type fault, with its dotted
 * key path, and status() reports it at the end.
 */
#include "config/decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "fileutil/read.h"

namespace tarnwick::config {

namespace {

// A configuration file is a few kilobytes; anything this large is not one.
constexpr size_t kMaxConfigFileBytes = 16 << 20;

// Gives the word used for the found type in fault messages; every node type not listed falls to
// the default.
std::string_view typeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    default:
      return "date or time";
  }
}

/// Decodes values of one file, remembering the first type fault; after a fault every
/// further call does nothing. Keeps the dotted path of the table being read for messages.
class Decoder {
 public:
  // An empty Status means success; otherwise it carries the first fault recorded.
  base::Status status() const {
    if (err_) return base::Fail(*err_);
    return {};
  }

  // Needs exactly a TOML string; an absent key leaves out unchanged.
  void get(const toml::table& t, std::string_view key, std::string& out) {
    scalar(t, key, out, "string");
  }
  void get(const toml::table& t, std::string_view key, bool& out) {
    scalar(t, key, out, "boolean");
  }
  // Only a TOML integer is accepted, so a value such as 3.0 is a fault.
  void get(const toml::table& t, std::string_view key, int64_t& out) {
    scalar(t, key, out, "integer");
  }
  // Accepts an integer as well, so temperature = 1 stores 1.0; any other type is reported as
  // expecting a float.
  void get(const toml::table& t, std::string_view key, double& out) {
    if (const toml::node* n = at(t, key)) {
      if (auto* f = n->as_floating_point()) {
        out = f->get();
      } else if (auto* i = n->as_integer()) {
        out = static_cast<double>(i->get());
      } else {
        fail(*n, key, "float");
      }
    }
  }
  template <class T>
  void get(const toml::table& t, std::string_view key, std::optional<T>& out) {
    // Presence is checked first so an absent key leaves out as it was (it is not reset to empty)
    // and no default-constructed T gets stored.
    if (!at(t, key)) return;
    T v{};
    get(t, key, v);
    // at() returns null once a fault exists, so any error seen here was raised by the get just
    // above.
    if (!err_) out = v;
  }
  void get(const toml::table& t, std::string_view key, std::vector<std::string>& out) {
    const toml::node* n = at(t, key);
    if (!n) return;
    const toml::array* arr = n->as_array();
    // The list is built locally and assigned at the end, so a fault leaves out untouched; a given
    // array replaces the whole list, and an empty array clears it.
    if (!arr) return fail(*n, key, "array of strings");
    std::vector<std::string> list;
    for (const toml::node& e : *arr) {
      auto* s = e.as_string();
      // The fault points at the element's own line but names the array's key.
      if (!s) return fail(e, key, "string");
      list.push_back(s->get());
    }
    out = std::move(list);
  }
  // Maps merge by key: each key given replaces that key's value.
  void get(const toml::table& t, std::string_view key, StringMap& out) {
    // Keys read before a non-string value are already merged into out when the fault is recorded;
    // the map's key is on the path, so a message reads like env.FOO.
    table(t, key, [&](const toml::table& m) {
      for (const auto& [k, v] : m) {
        auto* s = v.as_string();
        // Returning from the lambda ends the loop at the first non-string value.
        if (!s) return fail(v, k.str(), "string");
        out.insert_or_assign(std::string(k.str()), s->get());
      }
    });
  }

  /// Runs f over the sub-table t[key] when given; a value of another type is a fault.
  template <class F>
  void table(const toml::table& t, std::string_view key, F&& f) {
    const toml::node* n = at(t, key);
    if (!n) return;
    const toml::table* sub = n->as_table();
    if (!sub) return fail(*n, key, "table");
    // Pushes key onto the path so faults inside f read like bot.qq.app_id; the path is restored
    // when f returns.
    Scope s(*this, key);
    f(*sub);
  }

  /// Replaces out with the tables of the array t[key], each decoded by f into a fresh T.
  template <class T, class F>
  void tables(const toml::table& t, std::string_view key, std::vector<T>& out, F&& f) {
    const toml::node* n = at(t, key);
    if (!n) return;
    const toml::array* arr = n->as_array();
    if (!arr) return fail(*n, key, "array of tables");
    // Entries go into a local list that replaces out only if no fault occurred, so out keeps its
    // earlier entries on failure.
    std::vector<T> list;
    // Checking err_ stops the loop after a fault raised inside f.
    for (size_t i = 0; i < arr->size() && !err_; ++i) {
      const toml::table* sub = (*arr)[i].as_table();
      if (!sub) return fail((*arr)[i], key, "table");
      // The index joins the path, so a fault reads like providers[2].price.input.
      Scope s(*this, fmt::format("{}[{}]", key, i));
      // Each entry starts from T's defaults, not from any earlier entry of out.
      T v{};
      f(*sub, v);
      list.push_back(std::move(v));
    }
    if (!err_) out = std::move(list);
  }

 private:
  // A value of exactly the TOML type T.
  template <class T>
  void scalar(const toml::table& t, std::string_view key, T& out, std::string_view want) {
    if (const toml::node* n = at(t, key)) {
      // as<T>() yields null unless the node is exactly T's TOML type, and that case is reported as
      // a fault.
      if (auto* v = n->as<T>()) {
        out = v->get();
      } else {
        fail(*n, key, want);
      }
    }
  }

  // Enters a sub-table for the duration of a scope (for the key path of messages).
  class Scope {
   public:
    // Saves the path length, then appends the key, with a dot unless at the root; the destructor
    // cuts back to that length. Scopes nest by block, so they unwind in order.
    Scope(Decoder& d, std::string_view key) : d_(d), saved_(d.path_.size()) {
      if (!d_.path_.empty()) d_.path_ += '.';
      d_.path_ += key;
    }
    ~Scope() { d_.path_.resize(saved_); }

   private:
    Decoder& d_;
    size_t saved_;
  };

  const toml::node* at(const toml::table& t, std::string_view key) const {
    // Once a fault is recorded this returns null for every key, which is what makes every later
    // call do nothing; a missing key also gives null.
    return err_ ? nullptr : t.get(key);
  }

  void fail(const toml::node& n, std::string_view key, std::string_view want) {
    if (err_) return;
    std::string where = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    err_ = base::NewError(fmt::format("line {}: {}: expected {}, found {}", n.source().begin.line,
                                      where, want, typeName(n)));
  }

  std::optional<base::Error> err_;
  std::string path_;
};

void decodeUI(Decoder& d, const toml::table& t, UIConfig& c) {
  d.get(t, "theme", c.Theme);
  d.get(t, "theme_style", c.ThemeStyle);
  d.get(t, "shortcut_layout", c.ShortcutLayout);
  d.get(t, "close_behavior", c.CloseBehavior);
  d.get(t, "show_reasoning", c.ShowReasoning);
}

void decodeDesktop(Decoder& d, const toml::table& t, DesktopConfig& c) {
  d.get(t, "language", c.Language);
  d.get(t, "theme", c.Theme);
  d.get(t, "theme_style", c.ThemeStyle);
  d.get(t, "close_behavior", c.CloseBehavior);
  d.get(t, "display_mode", c.DisplayMode);
  d.get(t, "check_updates", c.CheckUpdates);
  d.get(t, "telemetry", c.Telemetry);
  d.get(t, "metrics", c.Metrics);
  d.get(t, "provider_access", c.ProviderAccess);
  d.get(t, "expand_thinking", c.ExpandThinking);
}

void decodeNotifications(Decoder& d, const toml::table& t, NotificationsConfig& c) {
  d.get(t, "enabled", c.Enabled);
  d.get(t, "turn_done", c.TurnDone);
  d.get(t, "approval_request", c.ApprovalRequest);
  d.get(t, "ask_request", c.AskRequest);
}

void decodeAgent(Decoder& d, const toml::table& t, AgentConfig& c) {
  d.get(t, "system_prompt", c.SystemPrompt);
  d.get(t, "system_prompt_file", c.SystemPromptFile);
  d.get(t, "max_steps", c.MaxSteps);
  d.get(t, "planner_max_steps", c.PlannerMaxSteps);
  d.get(t, "temperature", c.Temperature);
  d.get(t, "planner_model", c.PlannerModel);
  d.get(t, "subagent_model", c.SubagentModel);
  d.get(t, "subagent_models", c.SubagentModels);
  d.get(t, "subagent_effort", c.SubagentEffort);
  d.get(t, "subagent_efforts", c.SubagentEfforts);
  d.get(t, "output_style", c.OutputStyle);
  d.get(t, "auto_plan", c.AutoPlan);
  d.get(t, "auto_plan_classifier", c.AutoPlanClassifier);
  d.get(t, "soft_compact_ratio", c.SoftCompactRatio);
  d.get(t, "compact_ratio", c.CompactRatio);
  d.get(t, "compact_force_ratio", c.CompactForceRatio);
}

void decodeProvider(Decoder& d, const toml::table& t, ProviderEntry& p) {
  d.get(t, "name", p.Name);
  d.get(t, "kind", p.Kind);
  d.get(t, "base_url", p.BaseURL);
  d.get(t, "model", p.Model);
  d.get(t, "models", p.Models);
  d.get(t, "models_url", p.ModelsURL);
  d.get(t, "default", p.Default);
  d.get(t, "api_key_env", p.APIKeyEnv);
  d.get(t, "balance_url", p.BalanceURL);
  d.get(t, "context_window", p.ContextWindow);
  // A given price table builds a fresh Pricing and replaces p.Price whole, so fields missing from
  // it take Pricing's defaults rather than earlier values.
  d.table(t, "price", [&](const toml::table& pt) {
    provider::Pricing price;
    d.get(pt, "cache_hit", price.CacheHit);
    d.get(pt, "input", price.Input);
    d.get(pt, "output", price.Output);
    d.get(pt, "currency", price.Currency);
    p.Price = price;
  });
  d.get(t, "thinking", p.Thinking);
  d.get(t, "effort", p.Effort);
  d.get(t, "reasoning_protocol", p.ReasoningProtocol);
  d.get(t, "supported_efforts", p.SupportedEfforts);
  d.get(t, "default_effort", p.DefaultEffort);
  d.get(t, "no_proxy", p.NoProxy);
}

void decodeTools(Decoder& d, const toml::table& t, ToolsConfig& c) {
  d.get(t, "enabled", c.Enabled);
  d.get(t, "bash_timeout_seconds", c.BashTimeoutSeconds);
  // Unlike price, search fields are written straight into c.Search, so keys left out keep their
  // current values.
  d.table(t, "search", [&](const toml::table& s) {
    d.get(s, "engine", c.Search.Engine);
    d.get(s, "rg_path", c.Search.RgPath);
  });
}

void decodePermissions(Decoder& d, const toml::table& t, PermissionsConfig& c) {
  d.get(t, "mode", c.Mode);
  d.get(t, "allow", c.Allow);
  d.get(t, "ask", c.Ask);
  d.get(t, "deny", c.Deny);
}

void decodeSandbox(Decoder& d, const toml::table& t, SandboxConfig& c) {
  d.get(t, "workspace_root", c.WorkspaceRoot);
  d.get(t, "allow_write", c.AllowWrite);
  d.get(t, "bash", c.Bash);
  d.get(t, "network", c.Network);
}

void decodeNetwork(Decoder& d, const toml::table& t, NetworkConfig& c) {
  d.get(t, "proxy_mode", c.ProxyMode);
  d.get(t, "proxy_url", c.ProxyURL);
  d.get(t, "no_proxy", c.NoProxy);
  d.table(t, "proxy", [&](const toml::table& p) {
    d.get(p, "type", c.Proxy.Type);
    d.get(p, "server", c.Proxy.Server);
    d.get(p, "port", c.Proxy.Port);
    d.get(p, "username", c.Proxy.Username);
    d.get(p, "password", c.Proxy.Password);
  });
}

void decodePlugin(Decoder& d, const toml::table& t, PluginEntry& p) {
  d.get(t, "name", p.Name);
  d.get(t, "type", p.Type);
  d.get(t, "command", p.Command);
  d.get(t, "args", p.Args);
  d.get(t, "env", p.Env);
  d.get(t, "url", p.URL);
  d.get(t, "headers", p.Headers);
  d.get(t, "auto_start", p.AutoStart);
  d.get(t, "tier", p.Tier);
}

void decodeSkills(Decoder& d, const toml::table& t, SkillsConfig& c) {
  d.get(t, "paths", c.Paths);
  d.get(t, "excluded_paths", c.ExcludedPaths);
  d.get(t, "disabled_skills", c.DisabledSkills);
  d.get(t, "max_depth", c.MaxDepth);
}

void decodeCodegraph(Decoder& d, const toml::table& t, CodegraphConfig& c) {
  d.get(t, "enabled", c.Enabled);
  d.get(t, "auto_install", c.AutoInstall);
  d.get(t, "path", c.Path);
  d.get(t, "tier", c.Tier);
}

void decodeLSPServer(Decoder& d, const toml::table& t, LSPServer& s) {
  d.get(t, "command", s.Command);
  d.get(t, "args", s.Args);
  d.get(t, "env", s.Env);
  d.get(t, "language_id", s.LanguageID);
  d.get(t, "extensions", s.Extensions);
  d.get(t, "install_hint", s.InstallHint);
}

void decodeLSP(Decoder& d, const toml::table& t, LSPConfig& c) {
  d.get(t, "enabled", c.Enabled);
  // Each server name is looked up again through table(), which checks that its value is a table
  // and puts lsp.servers.<name> on the path.
  d.table(t, "servers", [&](const toml::table& servers) {
    for (const auto& [name, node] : servers) {
      // Each named server given replaces that name's entry whole.
      d.table(servers, name.str(), [&](const toml::table& st) {
        // A fresh LSPServer means fields not given take LSPServer's defaults, not the old entry's.
        LSPServer s;
        decodeLSPServer(d, st, s);
        c.Servers.insert_or_assign(std::string(name.str()), std::move(s));
      });
    }
  });
}

void decodeAllowlist(Decoder& d, const toml::table& t, BotAllowlist& c) {
  d.get(t, "enabled", c.Enabled);
  d.get(t, "allow_all", c.AllowAll);
  d.get(t, "qq_users", c.QQUsers);
  d.get(t, "feishu_users", c.FeishuUsers);
  d.get(t, "weixin_users", c.WeixinUsers);
  d.get(t, "qq_groups", c.QQGroups);
  d.get(t, "feishu_groups", c.FeishuGroups);
  d.get(t, "weixin_groups", c.WeixinGroups);
}

void decodeConnection(Decoder& d, const toml::table& t, BotConnectionConfig& c) {
  d.get(t, "id", c.ID);
  d.get(t, "provider", c.Provider);
  d.get(t, "domain", c.Domain);
  d.get(t, "label", c.Label);
  d.get(t, "enabled", c.Enabled);
  d.get(t, "status", c.Status);
  d.get(t, "model", c.Model);
  d.get(t, "workspace_root", c.WorkspaceRoot);
  d.table(t, "credential", [&](const toml::table& ct) {
    d.get(ct, "app_id", c.Credential.AppID);
    d.get(ct, "app_secret_env", c.Credential.AppSecretEnv);
    d.get(ct, "account_id", c.Credential.AccountID);
    d.get(ct, "token_env", c.Credential.TokenEnv);
  });
  // A given session_mappings array replaces the whole list with freshly decoded entries.
  d.tables(t, "session_mappings", c.SessionMappings,
           [&](const toml::table& mt, BotConnectionSessionMapping& m) {
             d.get(mt, "remote_id", m.RemoteID);
             d.get(mt, "session_id", m.SessionID);
             d.get(mt, "scope", m.Scope);
             d.get(mt, "workspace_root", m.WorkspaceRoot);
             d.get(mt, "updated_at", m.UpdatedAt);
           });
  d.get(t, "last_error", c.LastError);
  d.get(t, "created_at", c.CreatedAt);
  d.get(t, "updated_at", c.UpdatedAt);
}

void decodeBot(Decoder& d, const toml::table& t, BotConfig& c) {
  d.get(t, "enabled", c.Enabled);
  d.get(t, "model", c.Model);
  d.get(t, "max_steps", c.MaxSteps);
  d.get(t, "debounce_ms", c.DebounceMs);
  // Sub-tables decode into existing members, so keys left out keep their values.
  d.table(t, "allowlist", [&](const toml::table& a) { decodeAllowlist(d, a, c.Allowlist); });
  d.table(t, "qq", [&](const toml::table& q) {
    d.get(q, "enabled", c.QQ.Enabled);
    d.get(q, "app_id", c.QQ.AppID);
    d.get(q, "app_secret_env", c.QQ.AppSecretEnv);
  });
  d.table(t, "feishu", [&](const toml::table& f) {
    d.get(f, "enabled", c.Feishu.Enabled);
    d.get(f, "domain", c.Feishu.Domain);
    d.get(f, "app_id", c.Feishu.AppID);
    d.get(f, "app_secret_env", c.Feishu.AppSecretEnv);
    d.get(f, "verification_token", c.Feishu.VerificationToken);
    d.get(f, "mode", c.Feishu.Mode);
    d.get(f, "webhook_port", c.Feishu.WebhookPort);
    d.get(f, "require_mention", c.Feishu.RequireMention);
  });
  d.table(t, "weixin", [&](const toml::table& w) {
    d.get(w, "enabled", c.Weixin.Enabled);
    d.get(w, "account_id", c.Weixin.AccountID);
    d.get(w, "token_env", c.Weixin.TokenEnv);
    d.get(w, "api_base", c.Weixin.APIBase);
  });
  // A given connections array replaces the whole list; each entry is decoded by decodeConnection
  // from defaults.
  d.tables(t, "connections", c.Connections,
           [&](const toml::table& ct, BotConnectionConfig& bc) { decodeConnection(d, ct, bc); });
}

}  // namespace

namespace {

// The TOML reader (toml++ 3.3) reaches an internal assertion on a control character in a
// table header and undefined behaviour on a bare non-ASCII character. Neither is valid
// outside a string or comment, so such bytes are refused here before the reader sees them;
// strings and comments, where the reader checks its input itself, are passed over.
std::optional<base::Error> refuseBareCharacters(std::string_view text) {
  // Lines count from 1; column counts code points on the current line and is filled in only when a
  // fault is reported.
  size_t line = 1, column = 0;
  auto fail = [&](std::string what) {
    return base::NewError(fmt::format("toml: line {} column {}: {}", line, column, what));
  };
  // Moves to text[i], counting lines and code points; a line feed ends its line.
  size_t at = 0;
  // Advances lazily from where it last stopped, so positions are counted only on a fault.
  // Continuation bytes (10xxxxxx) are not counted, so a two-byte character such as é adds one
  // column.
  auto advanceTo = [&](size_t i) {
    for (; at < i; ++at) {
      unsigned char c = static_cast<unsigned char>(text[at]);
      if (c == '\n') {
        ++line;
        column = 0;
      } else if ((c & 0xC0) != 0x80) {
        ++column;
      }
    }
  };
  size_t i = 0;
  // Index just past the end of the string or comment that starts at i.
  auto skipQuoted = [&](std::string_view open) {
    // Triple quotes open a multi-line string; only double-quoted (basic) strings treat a backslash
    // as an escape.
    bool multi = open.size() == 3, basic = open[0] == '"';
    size_t j = i + open.size();
    while (j < text.size()) {
      char c = text[j];
      if (basic && c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        j += 2;
      } else if (!multi && c == '\n') {
        // A single-line string stops at the newline; scanning resumes there, and the newline is an
        // allowed byte.
        return j;  // unterminated: the reader reports it
      } else if (text.substr(j).starts_with(open)) {
        j += open.size();
        // Up to two quote characters right after the closing triple still belong to the string, so
        // five quotes in a row end it with all five consumed.
        for (int extra = 0; multi && extra < 2 && j < text.size() && text[j] == open[0]; ++extra) ++j;
        return j;
      } else {
        ++j;
      }
    }
    // An unterminated string runs to the end of the text.
    return text.size();
  };
  while (i < text.size()) {
    char c = text[i];
    std::string_view rest = text.substr(i);
    // A comment is skipped up to its newline, which the main loop then reads as an ordinary byte.
    if (c == '#') {
      size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end;
      continue;
    }
    if (c == '"' || c == '\'') {
      // Triple quotes are tested first so """ is not taken as an empty string followed by a lone
      // quote.
      std::string_view open = rest.starts_with("\"\"\"")   ? "\"\"\""
                              : rest.starts_with("'''") ? "'''"
                                                           : rest.substr(0, 1);
      // A backslash as the last byte makes skipQuoted step one past the end, and min brings i back
      // to the text size.
      i = std::min(skipQuoted(open), text.size());
      continue;
    }
    unsigned char u = static_cast<unsigned char>(c);
    // Tab, line feed and carriage return are allowed; any other byte below 0x20, and 0x7F, is
    // refused, e.g. byte 0x01 is reported as U+0001.
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F) {
      // Counting through the offending byte makes the column point at it, 1-based.
      advanceTo(i + 1);
      return fail(fmt::format("control character U+{:04X} is not allowed here", u));
    }
    // Any byte of 0x80 or above outside a string or comment is refused; this is the first byte of
    // a multi-byte character.
    if (u >= 0x80) {
      advanceTo(i + 1);
      return fail("a non-ASCII character is allowed only in a string or a comment");
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::expected<toml::table, base::Error> ParseTOML(std::string_view text, std::string_view path) {
  // The text is screened before toml::parse ever sees it.
  if (std::optional<base::Error> bare = refuseBareCharacters(text)) {
    return base::Fail(std::move(*bare));
  }
  try {
    // toml::parse throws parse_error on bad input; it is turned into an error in the same "toml:
    // line L column C" form as the screening faults.
    return toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return base::Fail(
        base::NewError(fmt::format("toml: line {} column {}: {}", e.source().begin.line,
                                   e.source().begin.column, e.description())));
  }
}

std::expected<std::string, base::Error> ReadConfigText(fileutil::RegularFile& file,
                                                      const std::string& path) {
  // Reads at most kMaxConfigFileBytes; Truncated is set when the file holds more than that.
  auto content = fileutil::ReadRegularFile(file, kMaxConfigFileBytes);
  if (!content) return base::Fail(content.error());
  if (content->Truncated) {
    return base::Fail(base::NewError(
        fmt::format("read {}: larger than {} MiB", path, kMaxConfigFileBytes >> 20)));
  }
  return std::move(content->Text);
}

std::expected<toml::table, base::Error> ReadTOMLFile(const std::string& path) {
  // Open, read and parse run in order, and each failure is passed up unchanged.
  auto file = fileutil::OpenRegularFile(path);
  if (!file) return base::Fail(file.error());
  auto text = ReadConfigText(*file, path);
  if (!text) return base::Fail(text.error());
  return ParseTOML(*text, path);
}

base::Status DecodeTOML(const toml::table& t, Config& c) {
  // A single Decoder serves all sections, so only the first fault is reported and every section
  // after it is skipped. Fields decoded before the fault are already written, which leaves c
  // partly updated on failure.
  Decoder d;
  d.get(t, "config_version", c.ConfigVersion);
  d.get(t, "default_model", c.DefaultModel);
  d.get(t, "language", c.Language);
  d.table(t, "ui", [&](const toml::table& s) { decodeUI(d, s, c.UI); });
  d.table(t, "desktop", [&](const toml::table& s) { decodeDesktop(d, s, c.Desktop); });
  d.table(t, "notifications",
          [&](const toml::table& s) { decodeNotifications(d, s, c.Notifications); });
  d.table(t, "agent", [&](const toml::table& s) { decodeAgent(d, s, c.Agent); });
  // Providers and plugins are arrays of tables; when given, each replaces its whole list.
  d.tables(t, "providers", c.Providers,
           [&](const toml::table& s, ProviderEntry& p) { decodeProvider(d, s, p); });
  d.table(t, "tools", [&](const toml::table& s) { decodeTools(d, s, c.Tools); });
  d.table(t, "permissions", [&](const toml::table& s) { decodePermissions(d, s, c.Permissions); });
  d.table(t, "sandbox", [&](const toml::table& s) { decodeSandbox(d, s, c.Sandbox); });
  d.table(t, "network", [&](const toml::table& s) { decodeNetwork(d, s, c.Network); });
  d.tables(t, "plugins", c.Plugins,
           [&](const toml::table& s, PluginEntry& p) { decodePlugin(d, s, p); });
  d.table(t, "skills", [&](const toml::table& s) { decodeSkills(d, s, c.Skills); });
  d.table(t, "codegraph", [&](const toml::table& s) { decodeCodegraph(d, s, c.Codegraph); });
  d.table(t, "statusline",
          [&](const toml::table& s) { d.get(s, "command", c.Statusline.Command); });
  d.table(t, "lsp", [&](const toml::table& s) { decodeLSP(d, s, c.LSP); });
  d.table(t, "bot", [&](const toml::table& s) { decodeBot(d, s, c.Bot); });
  // Reports the first fault from any section, or success.
  return d.status();
}

}  // namespace tarnwick::config
