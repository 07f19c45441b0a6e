// A proxy password never reaches an error, a retry notice or a summary: each password
// shape (plain, with "#", with "/" and "?", with a bad escape) in each mode, with a proxy
// host that is fine but unreachable and with one the HTTP library refuses, driven through
// real requests of the HTTP client and through the provider's retry loop.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "netclient/netclient.h"
#include "netclient/url.h"
#include "provider/retry.h"
#include "support/env_override.h"
#include "support/secret_pieces.h"
#include "test_proxies.h"

namespace tarnwick::netclient {
namespace {

using testing::ClosingServer;

// Every message of an error's chain.
void collect(const base::Error& err, std::vector<std::string>& out) {
  if (!err) return;
  out.push_back(err.message());
  for (const base::Error& cause : err.causes()) collect(cause, out);
}

int closedPort() {
  ClosingServer gone;  // nothing listens on its port once it is gone
  return gone.Port();
}

enum class Mode { kEnv, kAuto, kCustomURL, kCustomFields };

const char* name(Mode m) {
  switch (m) {
    case Mode::kEnv:
      return "env";
    case Mode::kAuto:
      return "auto";
    case Mode::kCustomURL:
      return "custom url";
    case Mode::kCustomFields:
      return "custom fields";
  }
  return "";
}

struct Shown {
  std::vector<std::string> texts;  // everything the program could show
  bool validated = false;          // Validate accepted the settings
  int notices = 0;                 // retry notices seen
  std::vector<std::string> requestErrors;
};

// The settings of one case; for the modes that read variables, the variables too (set
// through env, which the caller resets for each case).
ProxySpec spec(testsupport::EnvOverride& env, Mode m, const std::string& password,
               const std::string& host, int port, bool encoded) {
  std::string pw = encoded ? EscapeUserinfo(password) : password;
  std::string url = "http://user:" + pw + "@" + host + ":" + std::to_string(port);
  ProxySpec s;
  switch (m) {
    case Mode::kEnv:
    case Mode::kAuto:
      env.Set("HTTP_PROXY", url);
      env.Set("HTTPS_PROXY", url);
      s.Mode = m == Mode::kEnv ? "env" : "auto";
      break;
    case Mode::kCustomURL:
      s.Mode = "custom";
      s.URL = url;
      break;
    case Mode::kCustomFields:
      s.Mode = "custom";
      s.Server = host, s.Port = port, s.Username = "user", s.Password = password;
      break;
  }
  return s;
}

Shown drive(const ProxySpec& s) {
  Shown run;
  run.texts.push_back(Summary(s));
  base::Status valid = Validate(s);
  run.validated = valid.has_value();
  if (!valid) collect(valid.error(), run.texts);
  auto client = NewHTTPClient({}, {}, {}, {}, s);
  if (!client) {
    collect(client.error(), run.texts);
    return run;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  for (const char* url : {"http://service.test/v1", "https://service.test/v1"}) {
    platform::HttpRequest req;
    req.url = url;
    auto resp = (*client)->Do(ctx, req);
    if (resp) continue;
    run.requestErrors.push_back(resp.error().message());
    collect(resp.error(), run.texts);
  }
  // The provider's retry loop: eleven tries, a notice before each retry, no waiting.
  base::Context rctx = provider::WithRetrySleeper(
      provider::WithRetryNotify(ctx,
                                [&run](const provider::RetryInfo& info) {
                                  ++run.notices;
                                  collect(info.Err, run.texts);
                                }),
      [](const base::Context&, std::chrono::milliseconds) { return base::Status(); });
  auto sent = provider::SendWithRetry(
      rctx, **client, "test", "TEST_API_KEY",
      [](const base::Context&) -> std::expected<platform::HttpRequest, base::Error> {
        platform::HttpRequest req;
        req.method = "POST";
        req.url = "https://service.test/v1/chat/completions";
        req.body = "{}";
        return req;
      });
  if (!sent) collect(sent.error(), run.texts);
  cancel();
  return run;
}

TEST(ProxyPassword, NoTextShowsAnyPartOfIt) {
  const std::string passwords[] = {"S3cr3tPw", "S3cr#3tPw", "a/b?c", "%zz"};
  const Mode modes[] = {Mode::kEnv, Mode::kAuto, Mode::kCustomURL, Mode::kCustomFields};
  const int unreachable = closedPort();
  struct Host {
    std::string name;
    int port;
    bool refused;  // the HTTP library refuses it
  };
  const Host hosts[] = {{"127.0.0.1", unreachable, false}, {"proxy,corp", 3128, true}};
  for (const std::string& password : passwords) {
    for (Mode mode : modes) {
      for (const Host& host : hosts) {
        for (bool encoded : {false, true}) {
          if (mode == Mode::kCustomFields && encoded) continue;  // fields are never encoded
          std::string what = std::string(name(mode)) + " password=" + password +
                             " host=" + host.name + (encoded ? " encoded" : " as typed");
          testsupport::EnvOverride env{testsupport::kProxyVariables};
          Shown run = drive(spec(env, mode, password, host.name, host.port, encoded));
          for (const std::string& text : run.texts) {
            EXPECT_EQ(testsupport::SecretPieceIn(text, {password, EscapeUserinfo(password)}), "")
                << what << ": " << text;
          }
          // The settings were looked at: either refused at once, or every request failed
          // and was retried, with notices.
          bool custom = mode == Mode::kCustomURL || mode == Mode::kCustomFields;
          bool wellFormed =
              !host.refused && (encoded || mode == Mode::kCustomFields || password == "S3cr3tPw");
          if (custom) EXPECT_EQ(run.validated, wellFormed) << what;
          if (!custom || wellFormed) {
            EXPECT_EQ(run.requestErrors.size(), 2u) << what;
            EXPECT_EQ(run.notices, provider::kMaxRetries) << what;
          }
          // A well-formed proxy is really dialled; others fail on our own check.
          for (const std::string& err : run.requestErrors) {
            bool dialled = err.find("Failed to connect") != std::string::npos;
            EXPECT_EQ(dialled, wellFormed) << what << ": " << err;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::netclient
