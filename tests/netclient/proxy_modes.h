// Settings that name only a proxy mode, shared by the chooser and the wire tests.
#pragma once

#include "netclient/netclient.h"

namespace tarnwick::netclient::testing {

inline ProxySpec mode(const char* m) {
  ProxySpec s;
  s.Mode = m;
  return s;
}

}  // namespace tarnwick::netclient::testing
