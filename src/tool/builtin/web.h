// The web tools: web_fetch reads one page, web_search asks outside search services. Both
// go through the address-guarded client (web_guard.h) with the tool set's proxy settings.
// Immutable values, safe for concurrent calls.
#pragma once

#include <memory>
#include <string>

#include "netclient/netclient.h"
#include "tool/builtin/web_guard.h"
#include "tool/tool.h"

namespace tarnwick::tool::builtin {

/// Where the search services are reached: https on each service's published API host.
/// Tests point them elsewhere.
struct SearchEndpoints {
  std::string brave = "https://api.search.brave.com";
  std::string exa = "https://api.exa.ai";
  std::string linkup = "https://api.linkup.so";
};

std::shared_ptr<Tool> NewWebFetch(netclient::ProxySpec proxy = {}, WebNet net = DefaultWebNet());
std::shared_ptr<Tool> NewWebSearch(netclient::ProxySpec proxy = {}, WebNet net = DefaultWebNet(),
                                   SearchEndpoints endpoints = {});

/// The proxy settings a web_fetch (or web_search) tool holds; empty for any other tool.
const netclient::ProxySpec* webFetchProxyOf(const Tool& t);
const netclient::ProxySpec* webSearchProxyOf(const Tool& t);

/// A page's readable text: scripts, styles, comments and tags removed, the common
/// character references decoded in one pass, blank runs at line ends and between lines
/// reduced.
std::string htmlToText(std::string_view body);

}  // namespace tarnwick::tool::builtin
