// The system's cryptographically secure random source.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace tarnwick::base {

/// Fills buf with n bytes of the system's cryptographic random source (getrandom).
Status cryptoRandom(unsigned char* buf, size_t n);

}  // namespace tarnwick::base
