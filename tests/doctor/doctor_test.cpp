/*
 * Tests for the doctor report helpers: folding the home folder to "~" in paths and in free text,
 * cutting URLs down to host and port, naming plugin targets and processors, tallying session logs,
 * and the JSON form of a Report.
 */
#include "doctor/doctor.h"

#include <gtest/gtest.h>

#include "agent/log_file.h"
#include "agent_store/store_helpers.h"
#include "support/temp_tree.h"

namespace tarnwick::doctor {
namespace {

// Home is folded only when the path equals it or goes on with "/", so "/home/anna" and
// "/srv/home/ann" stay as they are. An empty home changes nothing, and home "/" leaves "/etc"
// unchanged.
TEST(Doctor, HomeIsFoldedOnlyWhereItEnds) {
  struct Case {
    std::string path, home, want;
  };
  const Case cases[] = {
      {"", "/home/ann", ""},
      {"/home/ann", "/home/ann", "~"},
      {"/home/ann/proj", "/home/ann", "~/proj"},
      {"/home/anna/proj", "/home/ann", "/home/anna/proj"},
      {"/srv/home/ann", "/home/ann", "/srv/home/ann"},
      {"/home/ann/proj", "", "/home/ann/proj"},
      {"/etc", "/", "/etc"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactHomeFor(c.path, c.home), c.want) << c.path;
}

// In text, home is folded only when a slash, colon, blank, quote or the end of the text follows
// it, so "/home/anna/x" is left alone next to a folded "/home/ann/x".
TEST(Doctor, HomeInFreeTextIsFoldedBeforeSlashColonBlankQuoteOrEnd) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"config /home/ann/p/tarnwick.toml: bad", "config ~/p/tarnwick.toml: bad"},
      {"open /home/ann: permission denied", "open ~: permission denied"},
      {"in /home/ann and \"/home/ann\" and '/home/ann'", "in ~ and \"~\" and '~'"},
      {"at /home/ann", "at ~"},
      {"/home/anna/x and /home/ann/x", "/home/anna/x and ~/x"},
      {"nothing here", "nothing here"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactHomeInText(c.text, "/home/ann"), c.want) << c.text;
}

// Scheme, user and password, path, query and fragment are dropped, and the IPv6 brackets are
// removed. A URL that does not parse or has no host gives "".
TEST(Doctor, HostOnlyKeepsHostAndPort) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://user:pw@h:8443/mcp?token=abc#frag", "h:8443"},
      {"http://api.example.com/v1", "api.example.com"},
      {"http://[::1]:8080/x", "::1:8080"},
      {"http://exa mple.com/", ""},
      {"not a url", ""},
      {"file:///tmp/x", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hostOnly(c.url), c.want) << c.url;
}

// A URL takes precedence over a command; otherwise the target is the base name of the command. An
// entry with neither gives "".
TEST(Doctor, PluginTargetIsUrlHostElseProgramName) {
  config::PluginEntry remote;
  remote.URL = "https://u:p@h:8443/mcp?token=abc";
  remote.Command = "/usr/bin/ignored";
  config::PluginEntry local;
  local.Command = "/usr/local/bin/srv";
  config::PluginEntry bare;
  bare.Command = "node";
  config::PluginEntry none;
  EXPECT_EQ(pluginTarget(remote), "h:8443");
  EXPECT_EQ(pluginTarget(local), "srv");
  EXPECT_EQ(pluginTarget(bare), "node");
  EXPECT_EQ(pluginTarget(none), "");
}

TEST(Doctor, ProcessorNames) {
  EXPECT_EQ(archName("x86_64"), "amd64");
  EXPECT_EQ(archName("aarch64"), "arm64");
  EXPECT_EQ(archName("riscv64"), "riscv64");
}

// Count covers only a.jsonl: the empty log, the log in a subfolder and the .txt file are not
// counted. Bytes sums every log at any depth, a plus b.
TEST(Doctor, SessionsCountSavedLogsAndSumEveryLogBelow) {
  testing::TempTree tree;
  using agent::storetest::Msg;
  const std::string a = agent::EncodeLog({Msg("user", "hello")});
  const std::string b = agent::EncodeLog({Msg("user", "nested, not listed")});
  tree.write("s/a.jsonl", a);
  tree.write("s/empty.jsonl", "");
  tree.write("s/sub/b.jsonl", b);
  tree.write("s/notes.txt", "not counted");
  SessionsReport r = collectSessions(tree.path("s"));
  EXPECT_EQ(r.Dir, tree.path("s"));
  EXPECT_EQ(r.Count, 1);
  EXPECT_EQ(r.Bytes, static_cast<int64_t>(a.size() + b.size()));
  EXPECT_EQ(r.Error, "");

  // A missing folder gives zero counts and no error, and an empty folder name comes back as an
  // empty Dir.
  SessionsReport missing = collectSessions(tree.path("absent"));
  EXPECT_EQ(missing.Count, 0);
  EXPECT_EQ(missing.Bytes, 0);
  EXPECT_EQ(missing.Error, "") << "a folder that does not exist is no error";
  EXPECT_EQ(collectSessions("").Dir, "");
}

// With no providers the key is written as null, while empty optional fields are left out entirely.
// The output uses two-space indents and ends with "}\n". Names are escaped as in HTML-safe JSON,
// and a provider without models or a context window omits those keys.
TEST(Doctor, JsonWritesNullProvidersAndLeavesOutEmptyOptionalFields) {
  Report r;
  r.Version = "1.2.3";
  r.OS = "linux";
  r.Arch = "amd64";
  r.Codegraph.Version = "v1.0.0";
  r.Sandbox.Bash = "enforce";
  const std::string json = RenderJSON(r);
  EXPECT_TRUE(json.ends_with("}\n"));
  EXPECT_NE(json.find("\n  \"providers\": null,\n"), std::string::npos) << json;
  for (const char* absent :
       {"\"cwd\"", "\"plugins\"", "\"warnings\"", "\"source_path\"", "\"user_path\"",
        "\"cache_dir\"", "\"path\"", "\"dir\"", "\"error\"", "\"write_roots\""}) {
    EXPECT_EQ(json.find(absent), std::string::npos) << absent << "\n" << json;
  }

  ProviderReport p;
  p.Name = "a<b>&c";
  p.Kind = "openai";
  r.Providers = {p};
  r.Warnings = {"w"};
  const std::string withProvider = RenderJSON(r);
  EXPECT_NE(withProvider.find("\"name\": \"a\\u003cb\\u003e\\u0026c\""), std::string::npos)
      << withProvider;
  EXPECT_NE(withProvider.find("\n  \"warnings\": [\n    \"w\"\n  ]\n}\n"), std::string::npos)
      << withProvider;
  EXPECT_EQ(withProvider.find("\"models\""), std::string::npos);
  EXPECT_EQ(withProvider.find("\"context_window\""), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::doctor
