// A network for the web tool tests: names resolve through a table and every connection,
// whatever address it was asked for, reaches one local port; every attempt is recorded.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tool/builtin/web_guard.h"

namespace tarnwick::tool::builtin::testing {

struct FakeNet {
  std::map<std::string, std::vector<std::string>> names;
  int serverPort = 0;
  std::shared_ptr<std::vector<std::string>> dials = std::make_shared<std::vector<std::string>>();

  WebNet net() const {
    auto table = names;
    auto log = dials;
    int port = serverPort;
    WebNet n;
    n.resolve =
        [table](const base::Context&,
                const std::string& host) -> std::expected<std::vector<std::string>, base::Error> {
      auto it = table.find(host);
      if (it == table.end()) return base::Fail(base::NewError("lookup " + host + ": no such host"));
      return it->second;
    };
    n.connect = [log, port](const base::Context& ctx, const std::string& ip, int p) {
      log->push_back(ip + ":" + std::to_string(p));
      return DefaultWebNet().connect(ctx, "127.0.0.1", port);
    };
    return n;
  }
};

}  // namespace tarnwick::tool::builtin::testing
