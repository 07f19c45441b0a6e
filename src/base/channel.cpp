/*
 * Holds the single shared error that sends on a closed channel fail with.
 */
#include "base/channel.h"

namespace tarnwick::base {

const Error& ErrChannelClosed() {
  static const Error& e = *new Error(NewError("send on closed channel", ErrorKind::kClosed));
  return e;
}

}  // namespace tarnwick::base
