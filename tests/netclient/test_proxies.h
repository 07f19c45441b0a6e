// The recording test proxies moved to tests/support so other packages' tests can use them;
// the netclient tests keep their names for them.
#pragma once

#include "support/test_proxies.h"

namespace tarnwick::netclient::testing {

using testsupport::ClosingServer;
using testsupport::LoopbackServer;
using testsupport::TestProxy;

}  // namespace tarnwick::netclient::testing
