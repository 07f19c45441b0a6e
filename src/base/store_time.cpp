/*
 * Converts StoreTime values to and from RFC 3339 text, and reads the current time and file
 * modification times. Formatting shifts the instant by its offset, then splits it into calendar
 * fields through toCivil, which uses floorDiv so that instants before 1970 land on the right day.
 * Parsing checks a fixed-width layout with digits and expect, builds the instant from std::chrono
 * calendar dates and subtracts the offset. Failures come back as errors that name the text and the
 * reason.
 */
#include "base/store_time.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace tarnwick::base {

namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr int64_t kSecondsPerDay = 86400;

// Division rounded toward negative infinity. For example, floorDiv(-1, 86400) is 0 - 1 = -1, where
// plain division would give 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// With the floored day index, secOfDay is always 0..86399. For example, -1 maps to day -1 at 86399
// seconds, which is 23:59:59 on the day before the epoch.
Civil toCivil(int64_t unixSeconds) {
  int64_t dayIndex = floorDiv(unixSeconds, kSecondsPerDay);
  int64_t secOfDay = unixSeconds - dayIndex * kSecondsPerDay;
  year_month_day ymd{sys_days{days{dayIndex}}};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(secOfDay / 3600),
               static_cast<unsigned>(secOfDay / 60 % 60),
               static_cast<unsigned>(secOfDay % 60)};
}

Error parseError(std::string_view text, std::string_view why) {
  return NewError(fmt::format("parsing time \"{}\": {}", text, why));
}

// Reads exactly n decimal digits at s[pos]; -1 when they are not there.
int digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool expect(std::string_view s, size_t pos, char c) { return pos < s.size() && s[pos] == c; }

}  // namespace

StoreTime StoreTime::Local() const {
  std::time_t tt = static_cast<std::time_t>(unix);
  std::tm tm{};
  // When the local zone cannot be resolved, the instant is shown in UTC instead of failing.
  // tm_gmtoff already includes any daylight saving in force at that instant.
  if (::localtime_r(&tt, &tm) == nullptr) return UTC();
  return StoreTime{unix, nsec, static_cast<int32_t>(tm.tm_gmtoff)};
}

StoreTime NowUTC() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return StoreTime{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), 0};
}

StoreTime ModTimeUTC(const struct stat& st) {
  return StoreTime{static_cast<int64_t>(st.st_mtim.tv_sec),
                   static_cast<int32_t>(st.st_mtim.tv_nsec), 0};
}

std::string FormatRFC3339Nano(const StoreTime& t) {
  // Adding the offset gives the wall-clock seconds in the display zone. Only the text changes; the
  // stored instant stays in UTC.
  Civil c = toCivil(t.unix + t.offset);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (t.nsec != 0) {
    // Zero-padding to nine digits keeps the place value. For example, 120000000 ns prints as
    // "120000000", which is trimmed to ".12".
    std::string frac = fmt::format("{:09d}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset == 0) return out + "Z";
  int32_t off = t.offset < 0 ? -t.offset : t.offset;
  // The offset is printed as hours and minutes only. For example, -19800 becomes "-05:30"; any
  // leftover seconds of the offset are not written.
  out += fmt::format("{}{:02d}:{:02d}", t.offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  return out;
}

std::expected<StoreTime, Error> ParseRFC3339(std::string_view s) {
  // The layout is fixed-width, YYYY-MM-DDTHH:MM:SS. digits returns -1 for short or non-digit text,
  // so a truncated string fails the check below rather than reading out of range. Only an
  // uppercase 'T' is accepted as the separator.
  int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
      !expect(s, 4, '-') || !expect(s, 7, '-') || !expect(s, 10, 'T') || !expect(s, 13, ':') ||
      !expect(s, 16, ':')) {
    return std::unexpected(parseError(s, "not RFC 3339"));
  }
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ok() rejects calendar-invalid dates such as day 30 of month 2, as well as month 0 or 13.
  if (!ymd.ok()) return std::unexpected(parseError(s, "day or month out of range"));
  // A leap second of 60 is rejected.
  if (hour > 23 || minute > 59 || second > 59) {
    return std::unexpected(parseError(s, "hour, minute or second out of range"));
  }
  size_t pos = 19;
  int32_t nsec = 0;
  // A comma is accepted as the decimal mark, like a point.
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    // Each digit is weighted by the current scale. For example, ".5" gives 500000000. After the
    // ninth digit the scale reaches 0, so further digits are consumed but truncated.
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::unexpected(parseError(s, "empty fraction"));
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (oh < 0 || om < 0 || !expect(s, pos + 3, ':') || oh > 23 || om > 59) {
      return std::unexpected(parseError(s, "bad zone offset"));
    }
    // For example, "+05:30" gives 19800. The pos += 6 that follows steps over the sign, hh, ':'
    // and mm.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::unexpected(parseError(s, "missing zone"));
  }
  if (pos != s.size()) return std::unexpected(parseError(s, "extra text after the time"));
  int64_t dayIndex = sys_days{ymd}.time_since_epoch().count();
  int64_t local = dayIndex * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // Wall-clock seconds minus the offset give the UTC instant, so 12:00:00+02:00 stores 10:00:00Z
  // and keeps +02:00 for display.
  return StoreTime{local - offset, nsec, offset};
}

}  // namespace tarnwick::base
