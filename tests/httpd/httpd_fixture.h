// Shared pieces of the server tests: a started server on a free port (raw connections for
// exact bytes come from support/raw_socket.h).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>

#include "httpd/server.h"
#include "support/raw_socket.h"

namespace tarnwick::httpd::testutil {

using namespace std::chrono_literals;

// A started server on a loopback port with a replaceable handler.
struct Served {
  explicit Served(Options opts, Handler h) : server(std::move(opts), std::move(h)) {
    auto bound = server.Bind("127.0.0.1", 0);
    EXPECT_TRUE(bound.has_value());
    port = bound.value_or(0);
    server.Start();
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    return c;
  }
  Server server;
  int port = 0;
};

}  // namespace tarnwick::httpd::testutil
