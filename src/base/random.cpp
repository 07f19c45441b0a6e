/*
 * Fills a buffer from getrandom, looping over short reads and retrying after signal interruptions;
 * any other failure becomes an error carrying the errno text.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarnwick::base {

Status cryptoRandom(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(NewError(std::string("read random source: ") + std::strerror(errno)));
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace tarnwick::base
