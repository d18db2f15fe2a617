#include "cmd/app.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/stop.h"
#include "cmd/flags.h"
#include "config/config.h"
#include "proxmox/api.h"
#include "proxmox/local.h"
#include "watcher/watcher.h"

namespace korvane::cmd {

const char* const version = KORVANE_VERSION;
const char* const build = KORVANE_BUILD;
const char* const buildTime = KORVANE_BUILD_TIME;

std::string VersionLine() { return fmt::format("korvane {} (Build {}, {})\n", version, build, buildTime); }

int Main(const std::vector<std::string>& args) {
  std::string configPath = "/etc/korvane/config.yaml";
  bool showVersion = false, debug = false, sweep = false, check = false, wizard = false;
  FlagSet flags("korvane");
  flags.Text("config", &configPath, "Pfad zur Konfigurationsdatei");
  flags.Switch("version", &showVersion, "Version ausgeben und beenden");
  flags.Switch("debug", &debug, "ausführliche Protokollierung");
  flags.Switch("sweep", &sweep, "einmalig alle vorhandenen VMs anpassen und beenden");
  flags.Switch("check", &check, "Empfehlungen prüfen, Befunde ausgeben und beenden");
  flags.Switch("wizard", &wizard, "durch die Ersteinrichtung führen und die Konfiguration schreiben");
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::Help: return 0;
    case FlagSet::Outcome::Error: return 2;
    case FlagSet::Outcome::Parsed: break;
  }
  if (showVersion) {
    std::fputs(VersionLine().c_str(), stdout);
    return 0;
  }
  auto result = run(configPath, debug, sweep, check, wizard);
  if (!result) {
    std::fflush(stdout);
    logging::WriteFailureLine("dienst beendet", {{"fehler", result.error()}});
    return 1;
  }
  return 0;
}

logging::Logger newLogger(bool debug) {
  return logging::Logger(logging::StreamSink(stdout), debug ? logging::Level::Debug : logging::Level::Info);
}

base::Result<std::unique_ptr<proxmox::Client>> newClient(const config::Config& cfg) {
  if (cfg.Mode == "api") {
    return std::make_unique<proxmox::APIClient>(cfg.API.URL, cfg.API.TokenID, cfg.API.TokenSecret,
                                                cfg.API.InsecureSkipVerify);
  }
  if (cfg.Mode == "local") return std::make_unique<proxmox::LocalClient>();
  return base::Failf("unbekannter modus {}", base::Quote(cfg.Mode));
}

base::Status run(const std::string& configPath, bool debug, bool sweep, bool check, bool wizard) {
  if (wizard) return base::Fail("der einrichtungsassistent ist in dieser version noch nicht enthalten");
  auto cfg = config::Load(configPath);
  if (!cfg) return base::Fail(cfg.error());
  logging::Logger log = newLogger(debug);
  auto client = newClient(*cfg);
  if (!client) return base::Fail(client.error());
  auto watcher = watcher::New(*cfg, **client, log);
  if (!watcher) return base::Fail(watcher.error());

  // From here on SIGINT and SIGTERM end the run through the stop token; the
  // binding is released on every way out.
  base::SignalStop signals;
  if (check) return base::Fail("die prüfungen (-check) sind in dieser version noch nicht enthalten");
  log.Info("korvane gestartet", {{"version", version}, {"build", build}});
  if (sweep) return (*watcher)->Sweep(signals.Token());
  // The service monitor and the periodic report join here once they exist;
  // until then the watcher runs alone.
  return (*watcher)->Run(signals.Token());
}

}  // namespace korvane::cmd
