#include "cmd/app.h"

#include <sys/prctl.h>

#include <charconv>
#include <cstdio>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/stop.h"
#include "cmd/changes.h"
#include "cmd/checks.h"
#include "cmd/flags.h"
#include "cmd/lock.h"
#include "cmd/nodecheck.h"
#include "cmd/wizard.h"
#include "config/config.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "proxmox/api.h"
#include "proxmox/local.h"
#include "report/report.h"
#include "services/monitor.h"
#include "watcher/watcher.h"

namespace korvane::cmd {
namespace {

// Fixed when the program is built.
const char* const version = KORVANE_VERSION;
const char* const build = KORVANE_BUILD;
const char* const buildTime = KORVANE_BUILD_TIME;

// What a run does besides loading the configuration.
enum class Command { Service, Sweep, Check, Wizard, Changes, Revert };

struct Options {
  std::string ConfigPath = config::kDefaultPath;
  bool Debug = false;  // the logger's level only
  bool DryRun = false;  // this run as with dry_run: true
  std::string Format = kOutputFormats.front();  // how -check and -changes write their result
  ChangeSelection Selection;                    // -changes and -revert: -vmid, -since
};

// The mode switches are not exclusive: the first that applies wins, in the
// order -wizard, -check, -revert, -changes, -sweep.
struct Switches {
  bool wizard = false, check = false, revert = false, changes = false, sweep = false;
};

Command commandOf(const Switches& on) {
  if (on.wizard) return Command::Wizard;
  if (on.check) return Command::Check;
  if (on.revert) return Command::Revert;
  if (on.changes) return Command::Changes;
  if (on.sweep) return Command::Sweep;
  return Command::Service;
}

// The texts of -vmid, -since and -format into options; false after a
// message on standard error (the run ends with exit status 2).
bool readSelection(const std::string& vmid, const std::string& since, Options& options) {
  auto refuse = [](const std::string& message) {
    std::fputs((message + "\n").c_str(), stderr);
    return false;
  };
  if (!vmid.empty()) {
    int64_t number = 0;
    auto [end, ec] = std::from_chars(vmid.data(), vmid.data() + vmid.size(), number);
    if (ec != std::errc() || end != vmid.data() + vmid.size() || !proxmox::ValidVMID(number)) {
      return refuse(fmt::format("ungültige vmid {} für -vmid", base::Quote(vmid)));
    }
    options.Selection.VMID = number;
  }
  if (!since.empty()) {
    auto span = base::ParseDuration(since);
    if (!span || span->count() <= 0) {
      return refuse(fmt::format("ungültige dauer {} für -since", base::Quote(since)));
    }
    options.Selection.Since = *span;
  }
  return true;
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

std::string readableSecretFile(const std::string& path) {
  return fmt::format("datei {} ist für andere lesbar", path);
}

// The start line, then the keys of the file that nothing reads: a misspelt
// key would otherwise only lose its value without a word.
void logStart(const logging::Logger& log, const config::Config& cfg, const Options& options) {
  std::vector<logging::Attr> attrs{{"version", version}, {"build", build}};
  if (options.DryRun) attrs.emplace_back("probelauf", true);
  log.Log(logging::Level::Info, "korvane gestartet", attrs);
  for (const auto& key : cfg.UnknownKeys) log.Warn("unbekannter schlüssel wird ignoriert", {{"schlüssel", key}});
  for (const auto& file : cfg.ReadableSecretFiles) log.Warn(readableSecretFile(file));
}

// -check keeps standard output for its findings, so its hints about the file
// (unknown keys, secret files others can read) go to standard error.
void hintFileFaults(const config::Config& cfg) {
  for (const auto& key : cfg.UnknownKeys) {
    std::fputs(fmt::format("Hinweis: unbekannter schlüssel {} wird ignoriert\n", key).c_str(), stderr);
  }
  for (const auto& file : cfg.ReadableSecretFiles) {
    std::fputs(fmt::format("Hinweis: {}\n", readableSecretFile(file)).c_str(), stderr);
  }
}

// The service's background loops. They end with the service: on SIGINT or
// SIGTERM, and on any other way out of run (a start that failed after an
// earlier loop had begun). The destructor stops and joins them, so none of
// them outlives the configuration, the client or the logger it uses.
class Background {
 public:
  explicit Background(std::stop_token service) : forward_(service, [this] { stop_.request_stop(); }) {}
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() { stop_.request_stop(); }

  void Start(std::function<void(std::stop_token)> loop) {
    threads_.emplace_back([loop = std::move(loop), stop = stop_.get_token()] { loop(stop); });
  }

 private:
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> forward_;
  std::vector<std::jthread> threads_;  // joined first, while stop_ still lives
};

// The figures of the service when this node's metrics section names a file.
base::Result<std::shared_ptr<metrics::Metrics>> newMetrics(const config::Config& cfg, const logging::Logger& log) {
  auto settings = cfg.MetricsFor(cfg.MonitoredNode());
  if (!settings) return base::Fail(settings.error());
  if (settings->Textfile.empty()) return std::shared_ptr<metrics::Metrics>();
  return std::make_shared<metrics::Metrics>(settings->Textfile, version, build, log);
}

// Runs the service monitor of this node when its mode is not off.
base::Status startMonitor(Background& background, const config::Config& cfg, const logging::Logger& log,
                          const std::shared_ptr<metrics::Metrics>& figures) {
  const std::string node = cfg.MonitoredNode();
  auto settings = cfg.ServicesFor(node);
  if (!settings) return base::Fail(settings.error());
  if (settings->Mode.IsOff()) return base::Ok();
  auto sender = cfg.Sender(node);
  if (!sender) return base::Fail(sender.error());
  auto made = services::New(*settings, node, cfg.ServiceStateFile(), std::move(*sender), log);
  if (!made) return base::Fail(made.error());
  std::shared_ptr<services::Monitor> monitor = std::move(*made);
  monitor->SetMetrics(figures);
  background.Start([monitor, interval = cfg.PollInterval](std::stop_token stop) { monitor->Run(stop, interval); });
  return base::Ok();
}

// Prepares the periodic report on every node whose report mode is not off
// (the state file is read even where another node sends), and runs it where
// this node is the one named to send.
base::Status startReport(Background& background, const config::Config& cfg, proxmox::Cluster& cluster,
                         const logging::Logger& log, const std::shared_ptr<metrics::Metrics>& figures) {
  const std::string node = cfg.MonitoredNode();
  auto settings = cfg.ReportFor(node);
  if (!settings) return base::Fail(settings.error());
  if (settings->Mode.IsOff()) return base::Ok();
  auto checks = cfg.AdviceFor(node);
  if (!checks) return base::Fail(checks.error());
  auto sender = cfg.Sender(node);
  if (!sender) return base::Fail(sender.error());
  auto made = report::New(*settings, node, cfg.ReportStateFile(), std::move(*checks), cluster, std::move(*sender), log);
  if (!made) return base::Fail(made.error());
  std::shared_ptr<report::Reporter> reporter = std::move(*made);
  reporter->SetMetrics(figures);
  if (!reporter->Responsible()) {
    log.Info("bericht übernimmt ein anderer node", {{"zuständig", settings->Node}});
    return base::Ok();
  }
  background.Start([reporter, interval = cfg.PollInterval](std::stop_token stop) { reporter->Run(stop, interval); });
  return base::Ok();
}

// -changes and -revert keep standard output for their listing; their
// warnings and errors go to standard error.
base::Status runJournalCommand(Command command, const config::Config& cfg, const Options& options) {
  logging::Logger log(logging::StreamSink(stderr), options.Debug ? logging::Level::Debug : logging::Level::Info);
  auto client = newClient(cfg);
  if (!client) return base::Fail(client.error());
  base::SignalStop signals;
  const auto journal = watcher::JournalPathBeside(cfg.StateFile);
  if (command == Command::Changes) {
    const bool json = OutputFormatNamed(options.Format) == OutputFormat::JSON;
    return RunChanges(signals.Token(), journal, **client, options.Selection, json, stdout, log);
  }
  return RunRevert(signals.Token(), journal, **client, options.Selection, cfg.DryRun, stdout, log);
}

// The exit status of a run that did not fail: 0, but -check's own with the plugin format.
base::Result<int> run(Command command, const Options& options) {
  if (command == Command::Wizard) {
    if (auto done = runWizard(options.ConfigPath); !done) return base::Fail(done.error());
    return 0;
  }
  auto cfg = config::Load(options.ConfigPath);
  if (!cfg) return base::Fail(cfg.error());
  if (options.DryRun) cfg->DryRun = true;  // before anything resolves a section
  if (command == Command::Check) hintFileFaults(*cfg);
  // The digest guards a revert's writes; it needs no lock.
  if (command == Command::Changes || command == Command::Revert) {
    if (auto done = runJournalCommand(command, *cfg, options); !done) return base::Fail(done.error());
    return 0;
  }
  // The runs that write state files and guests: one at a time.
  RunLock lock;
  if (command == Command::Sweep || command == Command::Service) {
    if (auto taken = lock.Take(LockPathFor(cfg->StateFile)); !taken) return base::Fail(taken.error());
  }
  logging::Logger log = newLogger(options.Debug);
  auto client = newClient(*cfg);
  if (!client) return base::Fail(client.error());
  auto watcher = watcher::New(*cfg, **client, log);
  if (!watcher) return base::Fail(watcher.error());

  // From here on SIGINT and SIGTERM end the run through the stop token; the
  // binding is released on every way out.
  base::SignalStop signals;
  switch (command) {
    case Command::Check: {
      HintReportNode(signals.Token(), *cfg, **client);
      CheckOutput output;
      output.Format = OutputFormatNamed(options.Format);
      output.Version = version;
      return runChecksAs(signals.Token(), *cfg, **client, output);
    }
    case Command::Sweep:
      logStart(log, *cfg, options);
      if (auto known = CheckNodes(signals.Token(), *cfg, **client, log, false); !known) return base::Fail(known.error());
      if (auto swept = (*watcher)->Sweep(signals.Token()); !swept) return base::Fail(swept.error());
      return 0;
    case Command::Service: {
      logStart(log, *cfg, options);
      if (auto known = CheckNodes(signals.Token(), *cfg, **client, log, true); !known) return base::Fail(known.error());
      auto figures = newMetrics(*cfg, log);
      if (!figures) return base::Fail(figures.error());
      (*watcher)->SetMetrics(*figures);
      Background background(signals.Token());
      if (auto started = startMonitor(background, *cfg, log, *figures); !started) return base::Fail(started.error());
      if (auto started = startReport(background, *cfg, **client, log, *figures); !started) {
        return base::Fail(started.error());
      }
      if (auto ran = (*watcher)->Run(signals.Token()); !ran) return base::Fail(ran.error());
      return 0;
    }
    case Command::Wizard:
    case Command::Changes:
    case Command::Revert:
      break;  // ran above
  }
  return 0;
}

// The process holds the API token's secret and the SMTP password: no core
// dump of it, and no other process of the same user may attach to it.
void protectSecrets() { ::prctl(PR_SET_DUMPABLE, 0); }

}  // namespace

int Main(const std::vector<std::string>& args) {
  protectSecrets();
  Options options;
  bool showVersion = false;
  Switches on;
  std::string vmid, since;
  FlagSet flags("korvane");
  flags.Text("config", &options.ConfigPath, "Pfad zur Konfigurationsdatei");
  flags.Switch("version", &showVersion, "Version ausgeben und beenden");
  flags.Switch("debug", &options.Debug, "ausführliche Protokollierung");
  flags.Switch("sweep", &on.sweep, "einmalig alle vorhandenen VMs anpassen und beenden");
  flags.Switch("check", &on.check, "Empfehlungen prüfen, Befunde ausgeben und beenden");
  flags.Switch("wizard", &on.wizard, "durch die Ersteinrichtung führen und die Konfiguration schreiben");
  flags.Switch("dry-run", &options.DryRun, "Probelauf wie mit dry_run: true — nur melden, nichts ändern");
  flags.Choice("format", &options.Format, kOutputFormats,
               "Ausgabe von -check (text, json oder plugin) und -changes (text oder json)");
  flags.Switch("changes", &on.changes, "die Änderungen von korvane aus dem Journal ausgeben und beenden");
  flags.Switch("revert", &on.revert, "die Änderungen von korvane zurücknehmen (mit -vmid oder -since) und beenden");
  flags.Text("vmid", &vmid, "-changes und -revert nur für diesen Gast");
  flags.Text("since", &since, "-changes und -revert nur für Änderungen dieser Zeitspanne, z. B. 24h");
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::Help: return 0;
    case FlagSet::Outcome::Error: return 2;
    case FlagSet::Outcome::Parsed: break;
  }
  if (showVersion) {
    std::fputs(fmt::format("korvane {} (Build {}, {})\n", version, build, buildTime).c_str(), stdout);
    return 0;
  }
  if (!readSelection(vmid, since, options)) return 2;
  const Command command = commandOf(on);
  if (command == Command::Revert && !options.Selection.VMID && !options.Selection.Since) {
    std::fputs("-revert braucht -vmid oder -since\n", stderr);
    return 2;
  }
  if (command == Command::Changes && OutputFormatNamed(options.Format) == OutputFormat::Plugin) {
    std::fputs("-format plugin gibt es nur bei -check; -changes schreibt text oder json\n", stderr);
    return 2;
  }
  auto result = run(command, options);
  if (result) return *result;
  // A plugin's every error is UNKNOWN, told on its status line.
  if (command == Command::Check && OutputFormatNamed(options.Format) == OutputFormat::Plugin) {
    std::fputs(pluginUnknown(result.error()).c_str(), stdout);
    return kPluginUnknown;
  }
  std::fflush(stdout);
  logging::WriteFailureLine("dienst beendet", {{"fehler", result.error()}});
  return 1;
}

}  // namespace korvane::cmd
