#include "cmd/app.h"

#include <sys/prctl.h>

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/error.h"
#include "base/quote.h"
#include "base/stop.h"
#include "cmd/checks.h"
#include "cmd/flags.h"
#include "config/config.h"
#include "logging/logger.h"
#include "proxmox/api.h"
#include "proxmox/local.h"
#include "watcher/watcher.h"

namespace korvane::cmd {
namespace {

// Fixed when the program is built.
const char* const version = KORVANE_VERSION;
const char* const build = KORVANE_BUILD;
const char* const buildTime = KORVANE_BUILD_TIME;

// What a run does besides loading the configuration.
enum class Command { Service, Sweep, Check, Wizard };

struct Options {
  std::string ConfigPath = config::kDefaultPath;
  bool Debug = false;  // the logger's level only
};

// The mode switches are not exclusive: the first that applies wins, in the
// order -wizard, -check, -sweep.
Command commandOf(bool wizard, bool check, bool sweep) {
  if (wizard) return Command::Wizard;
  if (check) return Command::Check;
  if (sweep) return Command::Sweep;
  return Command::Service;
}

logging::Logger newLogger(bool debug) {
  return logging::Logger(logging::StreamSink(stdout), debug ? logging::Level::Debug : logging::Level::Info);
}

base::Result<std::unique_ptr<proxmox::Client>> newClient(const config::Config& cfg) {
  if (cfg.Mode == config::kModeAPI) {
    return std::make_unique<proxmox::APIClient>(cfg.API.URL, cfg.API.TokenID, cfg.API.TokenSecret,
                                                cfg.API.InsecureSkipVerify, cfg.API.CAFile);
  }
  if (cfg.Mode == config::kModeLocal) return std::make_unique<proxmox::LocalClient>();
  return base::Failf("unbekannter modus {}", base::Quote(cfg.Mode));
}

// The start line, then the keys of the file that nothing reads: a misspelt
// key would otherwise only lose its value without a word.
void logStart(const logging::Logger& log, const config::Config& cfg) {
  log.Info("korvane gestartet", {{"version", version}, {"build", build}});
  for (const auto& key : cfg.UnknownKeys) log.Warn("unbekannter schlüssel wird ignoriert", {{"schlüssel", key}});
}

// -check keeps standard output for its findings, so its hints go to standard error.
void hintUnknownKeys(const config::Config& cfg) {
  for (const auto& key : cfg.UnknownKeys) {
    std::fputs(fmt::format("Hinweis: unbekannter schlüssel {} wird ignoriert\n", key).c_str(), stderr);
  }
}

base::Status runWizard(const std::string&) {
  return base::Fail("der einrichtungsassistent ist in dieser version noch nicht enthalten");
}

base::Status run(Command command, const Options& options) {
  if (command == Command::Wizard) return runWizard(options.ConfigPath);
  auto cfg = config::Load(options.ConfigPath);
  if (!cfg) return base::Fail(cfg.error());
  if (command == Command::Check) hintUnknownKeys(*cfg);
  logging::Logger log = newLogger(options.Debug);
  auto client = newClient(*cfg);
  if (!client) return base::Fail(client.error());
  auto watcher = watcher::New(*cfg, **client, log);
  if (!watcher) return base::Fail(watcher.error());

  // From here on SIGINT and SIGTERM end the run through the stop token; the
  // binding is released on every way out.
  base::SignalStop signals;
  switch (command) {
    case Command::Check:
      return runChecks(signals.Token(), *cfg, **client);
    case Command::Sweep:
      logStart(log, *cfg);
      return (*watcher)->Sweep(signals.Token());
    case Command::Service:
      logStart(log, *cfg);
      // The service monitor and the periodic report join here once they
      // exist; until then the watcher runs alone.
      return (*watcher)->Run(signals.Token());
    case Command::Wizard:
      break;  // ran above, before any configuration
  }
  return base::Ok();
}

// The process holds the API token's secret and the SMTP password: no core
// dump of it, and no other process of the same user may attach to it.
void protectSecrets() { ::prctl(PR_SET_DUMPABLE, 0); }

}  // namespace

int Main(const std::vector<std::string>& args) {
  protectSecrets();
  Options options;
  bool showVersion = false, sweep = false, check = false, wizard = false;
  FlagSet flags("korvane");
  flags.Text("config", &options.ConfigPath, "Pfad zur Konfigurationsdatei");
  flags.Switch("version", &showVersion, "Version ausgeben und beenden");
  flags.Switch("debug", &options.Debug, "ausführliche Protokollierung");
  flags.Switch("sweep", &sweep, "einmalig alle vorhandenen VMs anpassen und beenden");
  flags.Switch("check", &check, "Empfehlungen prüfen, Befunde ausgeben und beenden");
  flags.Switch("wizard", &wizard, "durch die Ersteinrichtung führen und die Konfiguration schreiben");
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::Help: return 0;
    case FlagSet::Outcome::Error: return 2;
    case FlagSet::Outcome::Parsed: break;
  }
  if (showVersion) {
    std::fputs(fmt::format("korvane {} (Build {}, {})\n", version, build, buildTime).c_str(), stdout);
    return 0;
  }
  if (auto result = run(commandOf(wizard, check, sweep), options); !result) {
    std::fflush(stdout);
    logging::WriteFailureLine("dienst beendet", {{"fehler", result.error()}});
    return 1;
  }
  return 0;
}

}  // namespace korvane::cmd
