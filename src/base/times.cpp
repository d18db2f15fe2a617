/*
 * Formats a system-clock time as local-time text in three layouts, each built on toLocal, which
 * splits the time into whole seconds and milliseconds and gets the calendar fields and the zone
 * offset from localtime_r. RFC3339Millis keeps a per-thread cache of the date-time head and the
 * zone text, rebuilds it only when the second or the TZ environment value changes, and adds the
 * milliseconds on every call. RFC1123Z and LogStamp compute everything afresh on each call.
 */
#include "base/times.h"

#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace korvane::base {

namespace {

// English names on purpose: these stamps go into mail headers and logs
// that must read the same under every locale.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Local {
  std::tm tm{};
  int millis = 0;
  long offset = 0;  // seconds east of UTC
};

// floor rounds toward negative infinity, so millis stays within 0 to 999 even before 1970: for
// example, -0.5s becomes second -1 with 500 millis.
Local toLocal(Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  Local local;
  local.millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count());
  const std::time_t tt = Clock::to_time_t(Clock::time_point(secs));
  localtime_r(&tt, &local.tm);
  local.offset = local.tm.tm_gmtoff;
  return local;
}

}  // namespace

// Every log line carries this stamp: the part up to the seconds and the zone
// are made once per second (and per TZ setting) and reused.
std::string RFC3339Millis(Time t) {
  struct Cache {
    // INT64_MIN marks an empty cache, so the first call builds head and zone.
    int64_t second = INT64_MIN;
    std::string tz;
    std::string head;  // 2026-12-14T09:05:03
    std::string zone;  // Z or +01:00
  };
  // Each thread has its own cache, so no lock is needed.
  thread_local Cache cache;
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const char* tz = std::getenv("TZ");
  // An unset TZ is compared as a fixed marker, so switching between unset and any set value also
  // rebuilds the cache.
  const std::string_view tzText = tz ? tz : "\x01unset";
  if (secs.time_since_epoch().count() != cache.second || tzText != cache.tz) {
    const Local l = toLocal(t);
    cache.zone = "Z";
    if (l.offset != 0) {
      // The offset becomes whole minutes of its absolute value, and leftover seconds are dropped:
      // for example, -19800 becomes 330 minutes, written as "-05:30".
      const long minutes = std::labs(l.offset) / 60;
      cache.zone = fmt::format("{}{:02}:{:02}", l.offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    }
    cache.head = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", l.tm.tm_year + 1900, l.tm.tm_mon + 1,
                             l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec);
    cache.second = secs.time_since_epoch().count();
    cache.tz = tzText;
  }
  const auto millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count());
  std::string out;
  out.reserve(cache.head.size() + 4 + cache.zone.size());
  out += cache.head;
  out += '.';
  // Three digits are written by hand: millis 42 gives "042".
  out += static_cast<char>('0' + millis / 100);
  out += static_cast<char>('0' + millis / 10 % 10);
  out += static_cast<char>('0' + millis % 10);
  out += cache.zone;
  return out;
}

std::string RFC1123Z(Time t) {
  const Local l = toLocal(t);
  const long minutes = std::labs(l.offset) / 60;
  // A sign is always written here, so offset 0 gives "+0000" rather than the "Z" used by
  // RFC3339Millis.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[l.tm.tm_wday],
                     l.tm.tm_mday, kMonths[l.tm.tm_mon], l.tm.tm_year + 1900, l.tm.tm_hour,
                     l.tm.tm_min, l.tm.tm_sec, l.offset < 0 ? '-' : '+', minutes / 60,
                     minutes % 60);
}

std::string LogStamp(Time t) {
  const Local l = toLocal(t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", l.tm.tm_year + 1900, l.tm.tm_mon + 1,
                     l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec);
}

}  // namespace korvane::base
