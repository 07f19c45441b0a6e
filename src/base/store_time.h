// Instants as stored records keep them (conversation logs, caches): nanosecond precision,
// a fixed offset for display, a zero value for "never set", and RFC 3339 text.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::base {

/// One instant with the offset (seconds east of UTC) it is shown in. The zero value is
/// January 1 of year 1, 00:00:00 UTC, which marks a time that was never set; it is
/// outside the range of a 64-bit nanosecond count, hence seconds plus nanoseconds.
/// Comparisons look at the instant only, never at the offset.
struct StoreTime {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;          // 0 .. 999,999,999
  int32_t offset = 0;        // seconds east of UTC

  bool IsZero() const { return unix == kZeroUnix && nsec == 0; }
  /// Same instant, whatever the offsets.
  bool Equal(const StoreTime& o) const { return unix == o.unix && nsec == o.nsec; }
  bool Before(const StoreTime& o) const {
    return unix < o.unix || (unix == o.unix && nsec < o.nsec);
  }
  bool After(const StoreTime& o) const { return o.Before(*this); }
  /// The same instant shown in UTC.
  StoreTime UTC() const { return StoreTime{unix, nsec, 0}; }
  /// The same instant shown in the local zone's offset for that instant.
  StoreTime Local() const;
};

/// The current time in UTC.
StoreTime NowUTC();
/// The modification time of a file status, in UTC.
StoreTime ModTimeUTC(const struct stat& st);

/// RFC 3339 with up to nine fractional digits, trailing zeros of the fraction dropped
/// (none when it is zero), "Z" for a zero offset, else "+hh:mm" / "-hh:mm".
std::string FormatRFC3339Nano(const StoreTime& t);

/// Reads RFC 3339 text (fraction optional, "Z" or a numeric offset); the offset is kept.
std::expected<StoreTime, Error> ParseRFC3339(std::string_view text);

}  // namespace tarnwick::base
