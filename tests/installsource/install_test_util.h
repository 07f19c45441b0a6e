// Helpers of the install_source tool tests: a tool without its services, calling the tool,
// and a fake repository host served by the scripted server.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "installsource/install_source.h"
#include "support/scripted_server.h"
#include "tool/tool.h"

namespace tarnwick::installsource::testutil {

/// A tool for the project folder root and the home folder home, with none of its services.
inline installSourceTool toolAt(std::string root = "/proj", std::string home = "/home/u") {
  return installSourceTool(std::move(root), std::move(home), nullptr, nullptr, nullptr, nullptr);
}

/// The result of one tool call: the answer text and the error message.
struct CallResult {
  std::string out;
  std::string err;
  bool ok() const { return err.empty(); }
  nlohmann::json json() const { return nlohmann::json::parse(out); }
};

inline CallResult Call(tool::Tool& t, const nlohmann::json& args,
                       const base::Context& ctx = base::Context::Background()) {
  tool::Result r = t.Execute(ctx, args.dump());
  return {r.Output, r.Err.message()};
}

/// The TEST-NET address the fake host listens on inside a test's network namespace.
inline constexpr const char* kFakeHostAddress = "198.51.100.23";

/// A repository host: contents listings under /api, raw files under /raw, both built
/// from the files added per ref. Publish registers a route for every listing and file.
class FakeGitHub {
 public:
  explicit FakeGitHub(testsupport::ScriptedServer& server) : server_(server) {}

  std::string apiRoot() const { return server_.BaseURL() + "/api"; }
  std::string rawBase() const { return server_.BaseURL() + "/raw"; }
  /// "http://<address>:<port>/owner/repo..." as a repository address on the web host.
  std::string web(const std::string& path) const { return server_.BaseURL() + "/" + path; }

  /// A file of owner/repo at ref.
  void File(const std::string& repo, const std::string& ref, const std::string& path,
            std::string content) {
    files_[repo + "@" + ref][path] = std::move(content);
  }
  /// A listing body given as is, for a folder path ("" the root).
  void RawListing(const std::string& repo, const std::string& ref, const std::string& path,
                  std::string body) {
    raw_[repo + "@" + ref][path] = std::move(body);
  }

  void Publish() {
    // url path -> ref -> child path -> entry
    std::map<std::string, std::map<std::string, std::map<std::string, nlohmann::json>>> listings;
    for (const auto& [key, files] : files_) {
      auto [repo, ref] = split(key);
      for (const auto& [path, content] : files) {
        std::string rawPath = "/raw/" + repo + "/" + ref + "/" + path;
        addRoute(rawPath, content);
        // Every folder on the way lists its direct child.
        std::string dir, rest = path;
        while (true) {
          size_t slash = rest.find('/');
          std::string name = rest.substr(0, slash);
          std::string childPath = dir.empty() ? name : dir + "/" + name;
          nlohmann::json entry = {{"name", name}, {"path", childPath}, {"sha", "x"}};
          if (slash == std::string::npos) {
            entry["type"] = "file";
            entry["download_url"] = server_.BaseURL() + rawPath;
          } else {
            entry["type"] = "dir";
            entry["download_url"] = nullptr;
          }
          listings[listingPath(repo, dir)][ref][childPath] = entry;
          if (slash == std::string::npos) break;
          dir = childPath;
          rest = rest.substr(slash + 1);
        }
      }
    }
    std::map<std::string, std::map<std::string, std::string>> bodies;
    for (const auto& [urlPath, byRef] : listings) {
      for (const auto& [ref, entries] : byRef) {
        nlohmann::json arr = nlohmann::json::array();
        // The real host lists in its own order; the planner must sort.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) arr.push_back(it->second);
        bodies[urlPath][ref] = arr.dump();
      }
    }
    for (const auto& [key, byPath] : raw_) {
      auto [repo, ref] = split(key);
      for (const auto& [path, body] : byPath) bodies[listingPath(repo, path)][ref] = body;
    }
    for (const auto& [urlPath, byRef] : bodies) {
      server_.Route("GET", urlPath, [byRef](const testsupport::RecordedRequest& req) {
        std::string target = req.target;
        size_t q = target.find("?ref=");
        std::string ref = q == std::string::npos ? "" : target.substr(q + 5);
        auto it = byRef.find(ref);
        if (it == byRef.end()) return testsupport::JsonResponse(R"({"message":"Not Found"})", 404);
        return testsupport::JsonResponse(it->second);
      });
    }
  }

 private:
  static std::pair<std::string, std::string> split(const std::string& key) {
    size_t at = key.find('@');
    return {key.substr(0, at), key.substr(at + 1)};
  }
  static std::string listingPath(const std::string& repo, const std::string& dir) {
    return "/api/repos/" + repo + "/contents" + (dir.empty() ? "" : "/" + dir);
  }
  void addRoute(const std::string& path, const std::string& body) {
    server_.Route("GET", path, [body](const testsupport::RecordedRequest&) {
      testsupport::ScriptedResponse r;
      r.headers.push_back({"Content-Type", "text/plain"});
      r.body.push_back({body});
      return r;
    });
  }

  testsupport::ScriptedServer& server_;
  std::map<std::string, std::map<std::string, std::string>> files_;
  std::map<std::string, std::map<std::string, std::string>> raw_;
};

}  // namespace tarnwick::installsource::testutil
