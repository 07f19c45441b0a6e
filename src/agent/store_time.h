// The conversation store's instants live in base (other packages write the same RFC 3339
// times); the agent keeps its names for them.
#pragma once

#include "base/store_time.h"

namespace tarnwick::agent {

using base::FormatRFC3339Nano;
using base::ModTimeUTC;
using base::NowUTC;
using base::ParseRFC3339;
using base::StoreTime;

}  // namespace tarnwick::agent
