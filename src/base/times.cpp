#include "base/times.h"

#include <ctime>
#include <cstdlib>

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

std::string RFC3339Millis(Time t) {
  const Local l = toLocal(t);
  std::string zone = "Z";
  if (l.offset != 0) {
    const long minutes = std::labs(l.offset) / 60;
    zone = fmt::format("{}{:02}:{:02}", l.offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", l.tm.tm_year + 1900,
                     l.tm.tm_mon + 1, l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec,
                     l.millis, zone);
}

std::string RFC1123Z(Time t) {
  const Local l = toLocal(t);
  const long minutes = std::labs(l.offset) / 60;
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
