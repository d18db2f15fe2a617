// The net_rate rule: a rate limit on every network card.

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "rules/records.h"

namespace korvane::rules {
namespace {

const std::string kNet = "net";

}  // namespace

// Turns a rate into plain decimal text without an exponent, starting from the shortest text that
// reads back as the same double.
std::string formatRate(double rate) {
  char buf[64];
  // Shortest text that reads back as the same number; it may use an exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rate);
  std::string_view text(buf, static_cast<size_t>(end - buf));
  const size_t e = text.find('e');
  if (ec != std::errc() || e == std::string_view::npos) return std::string(text);

  // Write mantissa * 10^exponent out in plain decimal.
  std::string_view mantissa = text.substr(0, e);
  std::string_view expText = text.substr(e + 1);
  // std::from_chars takes no leading '+', so it is dropped first.
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  std::string out;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  const size_t point = mantissa.find('.');
  const size_t whole = point == std::string_view::npos ? mantissa.size() : point;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // For "1.25e-05": whole 1, exponent -5, digits "125", position -4, giving "0." then four zeros
  // then "125", i.e. 0.0000125; for "1.5e+20" position 21 gives "15" and nineteen zeros.
  const long position = static_cast<long>(whole) + exponent;  // digits before the point
  if (position <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-position), '0');
    out += digits;
  } else if (static_cast<size_t>(position) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(position) - digits.size(), '0');
  } else {
    // The point falls inside the digits: position 3 over "12345" gives "123.45".
    out.append(digits, 0, static_cast<size_t>(position));
    out += '.';
    out.append(digits, static_cast<size_t>(position));
  }
  return out;
}

namespace detail {

NetRate::NetRate() : Declared("net_rate", mode::Mode::Off(), {}) {}

double NetRate::rateFor(const proxmox::Kind& kind) const {
  // Only kLxc picks the LXC setting; every other kind uses VM. A kind's own setting wins even when
  // its rate is 0, which turns the limit off for that kind.
  const std::optional<Bandwidth>& own = kind == proxmox::kLxc ? LXC : VM;
  return own ? own->Rate : Rate;
}

void NetRate::Apply(Plan& plan) const {
  const double rate = rateFor(plan.Kind());
  // A zero rate means no limit for this kind; the rule is noted as skipped.
  if (rate == 0) {
    plan.Skip(Name(), kNet, "für " + plan.Kind() + " ist keine begrenzung eingestellt");
    return;
  }
  const auto cards = plan.Networks();
  if (cards.empty()) {
    plan.Skip(Name(), kNet, "gast hat keine netzwerkkarte");
    return;
  }
  const std::string text = formatRate(rate);
  // SetProperty leaves any card that already carries a rate, whatever its value.
  for (const auto& card : cards) plan.SetProperty(*this, card, "rate", text);
}

base::Status NetRate::Validate() const {
  if (RuleMode.IsOff()) return base::Ok();
  bool set = false;
  for (const proxmox::Kind* kind : {&proxmox::kQemu, &proxmox::kLxc}) {
    const double rate = rateFor(*kind);
    if (rate == 0) continue;
    // Both kinds are checked: a negative rate fails here, and an enabled rule with zero for both
    // kinds fails below.
    if (rate < 0) return base::Failf("rate für {} darf nicht negativ sein", *kind);
    set = true;
  }
  if (!set) return base::Fail("rate fehlt: ohne begrenzung für wenigstens eine gastart täte die regel nichts");
  return base::Ok();
}

}  // namespace detail
}  // namespace korvane::rules
