// Recognising the outside services whose chat-completions dialect differs: the official
// gateway (its own thinking switch) and MiniMax (thinking type instead of an effort).
#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "netclient/url.h"
#include "provider/openai/openai.h"

namespace tarnwick::provider::openai {

namespace {

// Guards every read and replacement of the hosts in force; as a function-local static it is built
// on first use, so callers running during static initialisation still get a constructed mutex.
std::mutex& hostsMutex() {
  static std::mutex mu;
  return mu;
}

// Starts from DefaultVendorHosts on first use and is then only read or replaced while hostsMutex
// is held.
VendorHosts& hostsInForce() {
  static VendorHosts hosts = DefaultVendorHosts();
  return hosts;
}

}  // namespace

VendorHosts DefaultVendorHosts() {
  return VendorHosts{
      .zelkHost = "api.korvath.ai",
      .miniMaxHosts = {"api.minimax.io", "api.minimaxi.com"},
      .miniMaxDomain = "minimax.io",
  };
}

// Returns a copy taken under the lock, so a caller keeps a consistent set even while
// SetVendorHosts replaces it.
VendorHosts CurrentVendorHosts() {
  std::lock_guard lock(hostsMutex());
  return hostsInForce();
}

void SetVendorHosts(VendorHosts hosts) {
  std::lock_guard lock(hostsMutex());
  hostsInForce() = std::move(hosts);
}

const std::vector<std::string>& ZelkThinkingModels() {
  static const std::vector<std::string> models = {
      "korvath/korvath-lan-thinking",
      "korvath/korvath-da-35b",
      "qwen/qwen3.6-35b",
      "qwen/qwen3.6-27b",
      "qwen/qwen3.5-397b-a17b",
      "qwen/qwen3.5-27b",
      "qwen/qwen3.5-9b",
      "qwen/qwen3.5-4b",
      "qwen/qwen3-coder-next",
      std::string(kGlm51Model),
      std::string(kGlm5Model),
      "minimax/minimax-m2.7",
      "minimax/minimax-m2.5",
      "minimax/minimax-latest",
      "moonshotai/kimi-k2.6",
      "moonshotai/kimi-k2.5-thinking",
      "stepfun/step-3.5-flash",
      "openai/gpt-oss-120b",
  };
  return models;
}

// The name is trimmed and lower-cased before an exact search, so " Qwen/Qwen3.5-9B " matches while
// a prefix or partial name does not.
bool IsZelkThinkingModel(std::string_view model) {
  std::string key = base::AsciiLower(base::TrimSpace(model));
  const auto& models = ZelkThinkingModels();
  return std::find(models.begin(), models.end(), key) != models.end();
}

// The host matches an entry of hosts exactly after lower-casing (entries are compared as stored,
// so they must be lower case), or is a proper subdomain of domain. Example: domain "minimax.io"
// (10 bytes) and host "eu.minimax.io" (13): 13 > 11, the ending matches and byte 13-10-1 = 2 is
// '.', so true; "xminimax.io" fails the dot test.
bool matchesVendorHost(std::string_view baseURL, std::string_view domain,
                       const std::vector<std::string>& hosts) {
  auto url = netclient::ParseUrl(baseURL);
  if (!url) return false;
  std::string host = base::AsciiLower(url->Hostname());
  // A URL without a host never matches, even against an empty entry.
  if (host.empty()) return false;
  for (const std::string& h : hosts) {
    if (host == h) return true;
  }
  if (domain.empty()) return false;
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// The one host serves as both the exact entry and the domain, so the host and any of its
// subdomains count.
bool IsZelk(std::string_view baseURL) {
  VendorHosts hosts = CurrentVendorHosts();
  return matchesVendorHost(baseURL, hosts.zelkHost, {hosts.zelkHost});
}

bool IsMiniMax(std::string_view baseURL) {
  VendorHosts hosts = CurrentVendorHosts();
  return matchesVendorHost(baseURL, hosts.miniMaxDomain, hosts.miniMaxHosts);
}

}  // namespace tarnwick::provider::openai
