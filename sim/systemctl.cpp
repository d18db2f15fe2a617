/*
 * Imitates systemctl's show and restart for units held by a running simulator. parseArgs turns the
 * command line into a Call: verb, one unit, the wanted properties and the timestamp style.
 * RunSystemctl then posts the unit name as JSON to the simulator's /_sim/systemctl/<verb> endpoint
 * and needs an object holding a "unit" object back. show prints Key=value lines from that object
 * in a fixed order, and restart turns the answer's "result" into systemctl's messages and exit
 * statuses. Failures print one line to standard error and end with status 1; a unit that restart
 * cannot find ends with 5.
 */
#include "systemctl.h"

#include <algorithm>
#include <ctime>
#include <expected>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "front.h"

namespace pvesim {

namespace {

using Json = nlohmann::json;

constexpr int kFailure = 1;
constexpr int kNoSuchUnit = 5;  // systemctl's status for a unit it cannot find
constexpr time_t kReadLimitSeconds = 2 * 3600;  // a held answer lasts at most an hour

// The properties the front knows, in the order systemd prints them.
constexpr std::string_view kProperties[] = {"Id", "LoadState", "ActiveState", "SubState", "ActiveEnterTimestamp"};

// help cuts parsing short; an empty verb means the command line held no words.
struct Call {
  std::string verb;
  std::string unit;
  std::vector<std::string> properties;  // empty: all
  bool unixTimestamps = false;
  bool help = false;
};

void usage(std::ostream& o) {
  o << "systemctl (pvesim) simulates only these calls, against the simulator at $PVESIM_URL:\n"
       "  systemctl show UNIT [--timestamp=unix|pretty] [-p PROPERTY[,PROPERTY]]...\n"
       "  systemctl restart UNIT\n";
}

// Splits a comma list and appends each name. Empty pieces are skipped, so "-p Id,,SubState" adds
// two names, and repeated -p options add up. Unknown names are kept; show simply never prints
// them.
void addProperties(Call& c, std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    if (!name.empty()) c.properties.emplace_back(name);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
}

// Any other style leaves the call unchanged and makes parseArgs fail.
bool setTimestampStyle(Call& c, std::string_view style) {
  if (style != "unix" && style != "pretty") return false;
  c.unixTimestamps = style == "unix";
  return true;
}

// The error is the line systemctl would print (exit status 1).
std::expected<Call, std::string> parseArgs(int argc, char** argv) {
  Call c;
  std::vector<std::string> words;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // A word is anything that does not start with '-', a lone "-", or anything after "--".
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      words.emplace_back(a);
      continue;
    }
    // Takes the next argument as the option's value by advancing i, so "-p Id" is read as one
    // option. A "-p" at the end of the line is an error.
    auto value = [&](std::string_view option) -> std::expected<std::string_view, std::string> {
      if (i + 1 >= argc) return std::unexpected("systemctl: option '" + std::string(option) + "' requires an argument");
      return std::string_view(argv[++i]);
    };
    if (a == "--") {
      optionsEnded = true;
    } else if (a == "-p" || a == "--property") {
      auto v = value(a);
      if (!v) return std::unexpected(v.error());
      addProperties(c, *v);
    } else if (a.starts_with("--property=")) {
      // The text after the 11 characters of "--property=".
      addProperties(c, a.substr(11));
    } else if (a.starts_with("-p")) {
      // The attached form "-pId,SubState". It is tested after the exact "-p", so a bare "-p" still
      // takes the next argument.
      addProperties(c, a.substr(2));
    } else if (a == "--timestamp" || a.starts_with("--timestamp=")) {
      std::string_view style;
      if (a == "--timestamp") {
        auto v = value(a);
        if (!v) return std::unexpected(v.error());
        style = *v;
      } else {
        // The text after the 12 characters of "--timestamp=".
        style = a.substr(12);
      }
      if (!setTimestampStyle(c, style))
        return std::unexpected("Invalid value: " + std::string(style) + " (pvesim knows unix and pretty).");
    } else if (a == "--no-pager") {
      // Nothing is paged anyway.
    } else if (a == "-h" || a == "--help") {
      c.help = true;
      // Help returns at once, and later arguments are never checked.
      return c;
    } else if (a.starts_with("--")) {
      return std::unexpected("systemctl: unrecognized option '" + std::string(a) + "'");
    } else {
      return std::unexpected("systemctl: invalid option -- '" + std::string(1, a[1]) + "'");
    }
  }
  // With no words the verb stays empty, and RunSystemctl answers with the usage and status 1.
  if (words.empty()) return c;
  c.verb = words[0];
  if (c.verb != "show" && c.verb != "restart") return std::unexpected("Unknown command verb '" + c.verb + "'.");
  if (words.size() < 2) {
    if (c.verb == "restart") return std::unexpected("Too few arguments.");
    return std::unexpected("systemctl (pvesim): show needs a unit; the manager's own properties are not simulated.");
  }
  if (words.size() > 2) return std::unexpected("systemctl (pvesim): one unit per call is simulated.");
  c.unit = words[1];
  return c;
}

// systemd's own form, "Tue 2024-09-17 12:00:00 CEST", in local time.
std::string prettyTime(int64_t seconds) {
  auto t = static_cast<time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

// Missing fields in the simulator's unit object give empty text.
std::string propertyValue(std::string_view property, const Json& unit, bool unixTimestamps) {
  if (property == "Id") return unit.value("name", "");
  if (property == "LoadState") return unit.value("load_state", "");
  if (property == "ActiveState") return unit.value("active_state", "");
  if (property == "SubState") return unit.value("sub_state", "");
  // ActiveEnterTimestamp: only while active; 0 means never, which systemd leaves empty.
  int64_t since = unit.value("active_enter_timestamp", int64_t{0});
  if (unit.value("active_state", "") != "active" || since == 0) return "";
  // For an active unit entered at 1726567200, --timestamp=unix prints "@1726567200".
  return unixTimestamps ? "@" + std::to_string(since) : prettyTime(since);
}

// Walks kProperties, not the requested list. So the output order is fixed, a name asked for twice
// prints once, and unknown names print nothing.
int show(const Call& c, const Json& unit) {
  std::string out;
  for (std::string_view p : kProperties) {
    bool wanted = c.properties.empty() || std::find(c.properties.begin(), c.properties.end(), p) != c.properties.end();
    if (wanted) out += std::string(p) + "=" + propertyValue(p, unit, c.unixTimestamps) + "\n";
  }
  std::cout << out;
  return 0;
}

// "not-found" exits with 5. "masked" exits with 1. Any other result that is not "done" also exits
// with 1 and prints the failed-job text.
int restart(const Call& c, const std::string& result) {
  const std::string& u = c.unit;
  if (result == "done") return 0;
  if (result == "not-found") {
    std::cerr << "Failed to restart " << u << ": Unit " << u << " not found.\n";
    return kNoSuchUnit;
  }
  if (result == "masked") {
    std::cerr << "Failed to restart " << u << ": Unit " << u << " is masked.\n";
    return kFailure;
  }
  std::cerr << "Job for " << u << " failed because the control process exited with error code.\n"
            << "See \"systemctl status " << u << "\" and \"journalctl -xeu " << u << "\" for details.\n";
  return kFailure;
}

}  // namespace

int RunSystemctl(int argc, char** argv) {
  auto call = parseArgs(argc, argv);
  if (!call) {
    std::cerr << call.error() << "\n";
    return kFailure;
  }
  if (call->help) {
    usage(std::cout);
    return 0;
  }
  if (call->verb.empty()) {
    usage(std::cerr);
    return kFailure;
  }

  // Built before the request because the two verbs word the prefix for a bad answer differently.
  const std::string failedTo =
      call->verb == "show" ? std::string("Failed to get properties: ") : "Failed to restart " + call->unit + ": ";
  auto sim = SimulatorFromEnvironment();
  if (!sim) {
    std::cerr << "Failed to connect to bus: " << sim.error() << "\n";
    return kFailure;
  }
  sim->client.set_read_timeout(kReadLimitSeconds, 0);
  Json request = {{"unit", call->unit}};
  // The replace handler sends a unit name with invalid UTF-8 with replacement characters instead
  // of throwing.
  auto res = sim->client.Post("/_sim/systemctl/" + call->verb, sim->headers,
                              request.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
  if (!res) {
    std::cerr << "Failed to connect to bus: pvesim at " << sim->base
              << " not reachable: " << httplib::to_string(res.error()) << "\n";
    return kFailure;
  }
  Json answer = Json::parse(res->body, nullptr, false);
  // The same check applies to restart, so even a "not-found" result must come with a unit object
  // to reach restart.
  if (res->status != 200 || !answer.is_object() || !answer.contains("unit") || !answer["unit"].is_object()) {
    std::cerr << failedTo << "pvesim answered " << res->status << ": " << res->body << "\n";
    return kFailure;
  }
  if (call->verb == "show") return show(*call, answer["unit"]);
  return restart(*call, answer.value("result", ""));
}

}  // namespace pvesim
