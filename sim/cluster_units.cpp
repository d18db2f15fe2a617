// The simulated systemd units: their states as systemctl shows them, restarts
// with their outcomes, crashes on demand or some time after a restart, and
// answers of the systemctl front that are held for a while.
#include <cmath>

#include "cluster.h"
#include "cluster_util.h"

namespace pvesim {

using namespace util;

namespace {

constexpr double kMaxCrashAfterS = 1e9;
constexpr int64_t kMaxHangMs = 3600 * 1000;  // the front waits longer than that

ControlError ctlError(int status, std::string message) { return ControlError{status, std::move(message)}; }

std::string subStateFor(const std::string& activeState) {
  if (activeState == "active") return "running";
  if (activeState == "failed") return "failed";
  return "dead";
}

// crash_after_s: a number from 0 on, or null (no crash after restarts).
std::optional<double> readCrashAfter(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number() || v.get<double>() < 0 || v.get<double>() > kMaxCrashAfterS)
    throw std::runtime_error("'crash_after_s' must be a number of seconds from 0 to 1e9, or null");
  return v.get<double>();
}

// hang_ms: whole milliseconds up to an hour; null or 0 answer at once.
int64_t readHangMs(const Json& v) {
  if (v.is_null()) return 0;
  if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > kMaxHangMs)
    throw std::runtime_error("'hang_ms' must be whole milliseconds from 0 to 3600000, or null");
  return v.get<int64_t>();
}

Json unitJson(const Unit& u) {
  return Json{{"name", u.name},
              {"load_state", u.loadState},
              {"active_state", u.activeState},
              {"sub_state", u.subState},
              {"active_enter_timestamp", u.activeEnter},
              {"restarts", u.restarts},
              {"restart_error", u.restartError},
              {"crash_after_s", u.crashAfterS ? Json(*u.crashAfterS) : Json()},
              {"hang_ms", u.hangMs},
              {"hanging", u.hanging}};
}

}  // namespace

void Unit::Fail() {
  activeState = "failed";
  subState = "failed";
  crashAtMs.reset();
}

namespace util {

Unit parseUnit(const Json& j, int64_t now) {
  Unit u;
  u.name = getStr(j, "name");
  if (u.name.empty()) throw std::runtime_error("'name' is missing");
  u.loadState = getStr(j, "load_state", "loaded");
  u.activeState = getStr(j, "active_state", "active");
  u.subState = getStr(j, "sub_state", subStateFor(u.activeState));
  u.activeEnter = getInt(j, "active_enter_timestamp", u.activeState == "active" ? now - 86400 : 0);
  u.restartError = getStr(j, "restart_error");
  u.crashAfterS = readCrashAfter(j.value("crash_after_s", Json()));
  u.hangMs = readHangMs(j.value("hang_ms", Json()));
  return u;
}

}  // namespace util

Unit* Cluster::findUnit(std::string_view name) {
  for (auto& u : units_)
    if (u.name == name) return &u;
  return nullptr;
}

void Cluster::settleUnits() {
  int64_t t = nowMs();
  for (auto& u : units_)
    if (u.crashAtMs && *u.crashAtMs <= t) u.Fail();
}

Json Cluster::Units() const {
  Json out = Json::array();
  for (const auto& u : units_) out.push_back(unitJson(u));
  return out;
}

ControlResult Cluster::GetUnit(std::string_view name) const {
  for (const auto& u : units_)
    if (u.name == name) return unitJson(u);
  Unit missing;
  missing.name = std::string(name);
  missing.loadState = "not-found";
  missing.activeState = "inactive";
  missing.subState = "dead";
  return unitJson(missing);
}

ControlResult Cluster::SetUnit(std::string_view name, const Json& req) {
  // Everything is read before anything changes, so a refused request leaves
  // the unit (or its absence) as it was.
  Unit next;
  try {
    // A new unit starts as a scenario entry with only its name would.
    const Unit* u = findUnit(name);
    next = u ? *u : parseUnit(Json{{"name", std::string(name)}}, now());
    if (getBool(req, "crash", false)) next.Fail();
    next.loadState = getStr(req, "load_state", next.loadState);
    if (req.contains("active_state")) {
      next.activeState = getStr(req, "active_state");
      next.subState = subStateFor(next.activeState);
      next.crashAtMs.reset();  // the state given now holds until the next restart
      if (next.activeState == "active" && !req.contains("active_enter_timestamp")) next.activeEnter = now();
    }
    next.subState = getStr(req, "sub_state", next.subState);
    next.activeEnter = getInt(req, "active_enter_timestamp", next.activeEnter);
    next.restartError = getStr(req, "restart_error", next.restartError);
    if (auto it = req.find("crash_after_s"); it != req.end()) {
      next.crashAfterS = readCrashAfter(*it);
      if (!next.crashAfterS) next.crashAtMs.reset();
    }
    if (auto it = req.find("hang_ms"); it != req.end()) next.hangMs = readHangMs(*it);
  } catch (const std::exception& e) {
    return std::unexpected(ctlError(400, e.what()));
  }
  Unit* u = findUnit(name);
  if (!u) u = &units_.emplace_back();
  *u = std::move(next);
  return unitJson(*u);
}

ControlResult Cluster::RestartUnit(std::string_view name) {
  Unit* u = findUnit(name);
  if (u && u->loadState == "masked") return std::unexpected(ctlError(409, "Unit " + u->name + " is masked."));
  if (!u || u->loadState != "loaded")
    return std::unexpected(ctlError(404, "Unit " + std::string(name) + " not found."));
  ++u->restarts;
  if (!u->restartError.empty()) {
    u->Fail();
    return std::unexpected(ctlError(500, u->restartError));
  }
  u->activeState = "active";
  u->subState = "running";
  u->activeEnter = now();
  u->crashAtMs.reset();
  if (u->crashAfterS) u->crashAtMs = nowMs() + std::llround(*u->crashAfterS * 1000);
  return unitJson(*u);
}

int64_t Cluster::HoldAnswer(std::string_view name) {
  Unit* u = findUnit(name);
  if (!u || u->hangMs <= 0) return 0;
  ++u->hanging;
  return u->hangMs;
}

void Cluster::ReleaseAnswer(std::string_view name) {
  // After a reset the unit may be a fresh one that never held this answer.
  if (Unit* u = findUnit(name); u && u->hanging > 0) --u->hanging;
}

}  // namespace pvesim
