#include "base/duration.h"

#include <array>
#include <cstdint>
#include <limits>

#include "base/quote.h"

namespace korvane::base {

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

// "µs" is accepted both as MICRO SIGN (U+00B5) and GREEK SMALL LETTER MU (U+03BC).
constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},
    {"\u03bcs", 1'000},
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::unexpected<Error> invalid(std::string_view orig) {
  return Failf("time: invalid duration {}", Quote(orig));
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid(orig);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(orig);

    // Whole part; more than 2^63 cannot be a valid duration in any unit.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > kMaxMagnitude / 10) return invalid(orig);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return invalid(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what fits in 63 bits only add precision below
    // a nanosecond, so they are skipped rather than refused.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (full) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          full = true;
          continue;
        }
        const uint64_t next = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kMaxMagnitude) {
          full = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid(orig);

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return Failf("time: missing unit in duration {}", Quote(orig));
    const std::string_view name = s.substr(0, u);
    s.remove_prefix(u);

    uint64_t unit = 0;
    for (const auto& candidate : kUnits) {
      if (candidate.name == name) unit = candidate.nanos;
    }
    if (unit == 0) {
      return Failf("time: unknown unit {} in duration {}", Quote(name), Quote(orig));
    }

    if (whole > kMaxMagnitude / unit) return invalid(orig);
    uint64_t value = whole * unit;
    if (frac > 0) {
      // Computed in double on purpose: this is the established duration
      // grammar's arithmetic, so every text gives the count users know
      // ("0.3333333333333333333h" is exactly 20m). The part is below one
      // unit (at most 3.6e12), well inside double's exact integer range.
      value += static_cast<uint64_t>(static_cast<double>(frac) *
                                     (static_cast<double>(unit) / scale));
      if (value > kMaxMagnitude) return invalid(orig);
    }
    if (value > kMaxMagnitude - total) return invalid(orig);
    total += value;
  }

  if (neg) {
    // -2^63 is representable; the unsigned negation wraps to exactly it.
    return Duration(static_cast<int64_t>(~total + 1));
  }
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid(orig);
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes the fraction of v with prec digits into the buffer from the end,
// leaving out trailing zeros (and the point when nothing remains).
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  size_t w = sizeof buf;

  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = ~u + 1;

  if (u < 1'000'000'000) {
    // Below a second the unit shrinks so the number stays readable: 1.2ms.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // "µ" is U+00B5, two bytes in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string ShortDuration(Duration d) {
  std::string text = FormatDuration(d);
  for (std::string_view ending : {"h0m0s", "m0s"}) {
    if (text.ends_with(ending)) {
      // Keep the unit letter in front of the zeros.
      text.resize(text.size() - ending.size() + 1);
      break;
    }
  }
  return text;
}

}  // namespace korvane::base
