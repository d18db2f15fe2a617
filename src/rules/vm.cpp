// Rules on settings of the whole guest: guest_agent and startup.

#include <chrono>
#include <string>

#include "rules/records.h"

namespace korvane::rules {
namespace {

const std::string kAgent = "agent";
const std::string kStartup = "startup";

}  // namespace

namespace detail {

GuestAgent::GuestAgent() : Declared("guest_agent", mode::Mode::Off(), qemuOnly()) {}

void GuestAgent::Apply(Plan& plan) const {
  // Any present value counts, agent=0 too: the owner may have switched it off on purpose.
  if (auto present = plan.Value(kAgent)) {
    plan.Skip(Name(), kAgent, "bereits gesetzt: " + *present);
    return;
  }
  static const std::string kPlain = "1", kWithFstrim = "1,fstrim_cloned_disks=1";
  plan.SetValue(*this, kAgent, FstrimClonedDisks ? kWithFstrim : kPlain);
}

Startup::Startup() : Declared("startup", mode::Mode::Off(), {}) {}

base::Duration Startup::delayFor(const proxmox::Kind& kind) const {
  const std::optional<Delay>& own = kind == proxmox::kLxc ? LXC : VM;
  return own ? own->Up.Value : Up.Value;
}

void Startup::Apply(Plan& plan) const {
  const base::Duration d = delayFor(plan.Kind());
  if (d == base::Duration::zero()) {
    plan.Skip(Name(), kStartup, "für " + plan.Kind() + " ist kein abstand eingestellt");
    return;
  }
  if (plan.Value("onboot") != "1") {
    plan.Skip(Name(), kStartup, "gast startet nicht automatisch mit");
    return;
  }
  // Proxmox VE takes whole seconds; the cast cuts toward zero.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  plan.SetProperty(*this, kStartup, "up", std::to_string(seconds));
}

base::Status Startup::Validate() const {
  if (RuleMode.IsOff()) return base::Ok();
  bool set = false;
  for (const proxmox::Kind* kind : {&proxmox::kQemu, &proxmox::kLxc}) {
    const base::Duration d = delayFor(*kind);
    if (d == base::Duration::zero()) continue;
    if (d < std::chrono::seconds(1)) {
      return base::Failf("up für {} ist zu klein: der abstand muss mindestens 1s betragen", *kind);
    }
    set = true;
  }
  if (!set) return base::Fail("up fehlt: ohne abstand für wenigstens eine gastart täte die regel nichts");
  return base::Ok();
}

}  // namespace detail
}  // namespace korvane::rules
