/*
 * Runs the interactive setup and writes its result. Run first calls inspect, which gathers
 * storages, guests and unsaved guests and lets askNode correct the node name. It then calls askAll
 * for the answers, renders the text, proves with validate that the text loads, and after a yes
 * calls write, which backs up any existing file before replacing it whole. Each typed question is
 * checked by the same validators the configuration uses (rules::Build and the services, mail and
 * report Validate), so a refused answer is asked again instead of failing the later load.
 * Cancellation is tested after every phase; FirstLook reloads the written file and runs the checks
 * once.
 */
#include "wizard/wizard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string_view>

#include <fmt/ranges.h>

#include "base/oserror.h"
#include "base/statefile.h"
#include "mail/senders.h"
#include "mode/mode.h"
#include "report/settings.h"
#include "rules/rules.h"
#include "services/settings.h"

namespace korvane::wizard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used for the Stopped error that every cancelled phase returns.
const std::string kCancelled = "einrichtung abgebrochen";

// The configuration holds no secret of its own (the token comes from the
// environment); the file the wizard proves is private while it exists.
constexpr mode_t kConfigMode = 0644;
// Mode of the throwaway file validate writes and loads.
constexpr mode_t kProofMode = 0600;

// Far above any configuration file; a larger one is no configuration to keep.
constexpr size_t kMaxBackupBytes = size_t{64} << 20;

// The mode questions of the rules in the order asked: name, label, default.
struct RuleQuestion {
  std::string_view name;
  std::string_view label;
  std::string_view def;
};
// The same order as kRuleOrder without net_rate, which askAll asks on its own with its rate and
// the default off.
constexpr RuleQuestion kRuleQuestions[] = {
    {"io_limits", "IO-Begrenzung aus den Profilen", "enforce"},
    {"discard", "Gelöschte Blöcke zurückgeben (discard)", "report"},
    {"ssd", "Platte als SSD kennzeichnen", "report"},
    {"iothread", "Eigener Thread je Platte (iothread)", "report"},
    {"guest_agent", "QEMU-Gast-Agenten erlauben", "report"},
    {"startup", "Start nach Neustart staffeln", "report"},
};

// The rule's settings as the file will hold them, refused or passed by the
// rule's own validation.
base::Status checkRule(const std::string& name, const YAML::Node& settings) {
  // Builds only this one rule with nothing else configured; the build error itself becomes the
  // hint.
  auto built = rules::Build({{name, settings}}, {});
  if (!built) return base::Fail(built.error());
  return base::Ok();
}

base::Status checkStartup(const std::string& mode, base::Duration vmUp, base::Duration lxcUp) {
  YAML::Node settings;
  settings["mode"] = mode;
  settings["vm"]["up"] = base::ShortDuration(vmUp);
  settings["lxc"]["up"] = base::ShortDuration(lxcUp);
  // The rule's own validation speaks first, then the whole-second test: 1.5s leaves 500ms and is
  // refused, while 45s leaves zero and passes.
  if (auto checked = checkRule("startup", settings); !checked) return checked;
  // Proxmox VE takes whole seconds: 1.5s would quietly become 1.
  for (const base::Duration up : {vmUp, lxcUp}) {
    if (up % std::chrono::seconds(1) != base::Duration::zero()) {
      return base::Fail("bitte ganze sekunden wie \"45s\": proxmox ve kennt keine bruchteile");
    }
  }
  return base::Ok();
}

base::Status checkNetRate(const std::string& mode, int64_t rate) {
  YAML::Node settings;
  settings["mode"] = mode;
  settings["rate"] = rate;
  return checkRule("net_rate", settings);
}

// The services section as the file will hold it.
base::Status checkRestartLimit(int64_t limit) {
  // Starting from the defaults with Enforce set checks the limit as an active section would see
  // it, with only the limit varied.
  services::Settings settings = services::DefaultSettings();
  settings.Mode = mode::Mode::Enforce();
  settings.RestartLimit = limit;
  return services::Validate(settings);
}

// The recipient is asked after the server; a stand-in lets the server's own
// rule speak first.
base::Status checkMailServer(const std::string& server) {
  if (server.empty()) return base::Ok();  // no mail: the messages stay in the log
  return mail::Validate(mail::Settings{.To = "-", .Server = server});
}

base::Status checkMailRecipient(const std::string& to, const std::string& server) {
  return mail::Validate(mail::Settings{.To = to, .Server = server});
}

base::Status checkReportEvery(const std::string& node, base::Duration every) {
  // The node checked is node_ as it stands at the question, the one that render later writes.
  report::Settings settings = report::DefaultSettings();
  settings.Mode = mode::Mode::Enforce();
  settings.Node = node;
  settings.Every = every;
  return report::Validate(settings);
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// 2026-03-14, in local time.
std::string localDate(base::Time t) {
  const std::time_t seconds = base::Clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[16];
  // "%Y-%m-%d" needs ten characters, so the 16-byte buffer holds it with its terminator.
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return std::string(text, n);
}

// Whether something stands at the path; a path through a missing directory
// or through a file holds nothing.
bool existsAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Any other stat error, such as EACCES, counts as something standing there: write then tries the
  // backup, whose own stat reports the error, rather than writing over a file it could not see.
  return errno != ENOENT && errno != ENOTDIR;
}

// Everything for the user goes to out first, then the hint to err.
void hint(std::FILE* out, std::FILE* err, std::string_view text) {
  // Flushing out first keeps pending prompt output from appearing after the hint when both go to
  // the same terminal.
  std::fflush(out);
  std::fputs(fmt::format("{}\n", text).c_str(), err);
  std::fflush(err);
}

}  // namespace

Wizard::Wizard(proxmox::Client& client, std::string node, int in, std::FILE* out, Clock now)
    : prompt_(newPrompt(in, out)), client_(client), node_(std::move(node)), now_(std::move(now)) {}

Wizard New(proxmox::Client& client, std::string node, int in, std::FILE* out) {
  return Wizard(client, std::move(node), in, out);
}

// Each phase may end in Ctrl-C or the end of input at a terminal; checking cancelled() between
// phases stops before anything further is asked or written.
base::Status Wizard::Run(std::stop_token stop, const std::string& path) {
  prompt_.stopOn(stop);
  prompt_.say("korvane — Einrichtung");
  prompt_.say("Enter übernimmt jeweils den Wert in eckigen Klammern.\n");
  const Found cluster = inspect(stop);
  if (prompt_.cancelled()) return base::Fail(base::Stopped(kCancelled));
  const Answers a = askAll(cluster);
  if (prompt_.cancelled()) return base::Fail(base::Stopped(kCancelled));

  // The text is shown before it is proved, so a load failure below can be read against the text
  // shown.
  const std::string text = render(cluster.storages, a);
  prompt_.say("\n--- erzeugte Konfiguration ---\n{}--- Ende ---\n", text);
  // Proven before the question, so the user is never offered a file that would not load.
  if (auto proved = validate(text); !proved) {
    return base::Fail(proved.error().Wrap("die erzeugte konfiguration ist nicht ladbar"));
  }
  prompt_.say("Die Konfiguration wurde geprüft und ist ladbar.");
  const bool agreed = prompt_.yesNo(fmt::format("Nach {} schreiben?", path), true);
  // Ctrl-C or Ctrl-D at this question ends the input, and so takes its default: yes.
  if (prompt_.cancelled()) return base::Fail(base::Stopped(kCancelled));
  if (!agreed) {
    prompt_.say("Nichts geschrieben.");
    return base::Ok();
  }
  return write(path, text);
}

// A failed storage or unsaved-guest query is a printed hint, not an error; a failed guest list is
// silent and leaves the count at its default.
Found Wizard::inspect(std::stop_token stop) {
  Found cluster;
  if (auto storages = client_.Storages(stop); !storages) {
    prompt_.say("Hinweis: Speicher nicht abrufbar ({}) — keine Vorschläge dazu.", storages.error());
  } else {
    for (const auto& storage : *storages) {
      if (storage.HoldsGuests()) cluster.storages.push_back(storage.Name);
    }
    // Sorted because render and the pools example expect sorted storage names.
    std::sort(cluster.storages.begin(), cluster.storages.end());
  }
  if (auto guests = client_.ListGuests(stop)) cluster.guests = guests->size();
  if (auto unsaved = client_.NotBackedUp(stop); !unsaved) {
    prompt_.say("Hinweis: ungesicherte Gäste nicht abrufbar ({}).", unsaved.error());
  } else {
    cluster.unsaved = std::move(*unsaved);
  }
  // askNode may replace node_, so the summary below names the node that was chosen.
  askNode(stop, cluster);
  if (prompt_.cancelled()) return cluster;
  prompt_.say("Gefunden auf {}:", node_);
  // An empty list joins to an empty string, which orNoneFound shows as "(keine gefunden)".
  prompt_.say("  Speicher mit Gastplatten: {}", orNoneFound(fmt::format("{}", fmt::join(cluster.storages, ", "))));
  prompt_.say("  Gäste im Cluster:         {}", cluster.guests);
  prompt_.say("  davon ohne Sicherung:     {}\n", cluster.unsaved.size());
  return cluster;
}

void Wizard::askNode(std::stop_token stop, Found& cluster) {
  auto names = proxmox::NodeNames(stop, client_);
  if (!names) {
    // With a stop requested, the failure comes from the stop itself, so no hint is printed.
    if (!stop.stop_requested()) prompt_.say("Hinweis: Nodes nicht abrufbar ({}) — Node ungeprüft.", names.error());
    return;
  }
  // With no names there is nothing to choose from; the program's own check
  // then speaks at its start.
  if (names->empty() || contains(*names, node_)) return;
  prompt_.say("Hinweis: {} ist kein Node dieses Clusters (Nodes: {}).", node_, fmt::join(*names, ", "));
  // The choices are the cluster's node names, with the first name as the default.
  node_ = prompt_.mode("Welcher Node ist dieser?", names->front(), *names);
  // Set only here, so Answers::node and the node key exist only when a different node was chosen.
  cluster.node = node_;
}

Answers Wizard::askAll(const Found& cluster) {
  Answers a;
  a.node = cluster.node;
  prompt_.say("── Drosselung der Platten ──");
  prompt_.say("Gilt für jeden Speicher, der später keine eigenen Werte bekommt.");
  a.mbpsRd = prompt_.number("Dauerrate lesen (MB/s)", 200);
  a.mbpsWr = prompt_.number("Dauerrate schreiben (MB/s)", 150);
  if (!cluster.storages.empty()) {
    prompt_.say("  Profile je Speicher trägst du später nach — config.example.yaml zeigt wie.\n");
  }

  prompt_.say("\n── Regeln ──");
  prompt_.say("\"report\" schreibt nur ins Protokoll, was die Regel täte. Ein guter Anfang.");
  for (const auto& question : kRuleQuestions) {
    // Asked without a choice list, so each rule takes off, report or enforce.
    a.modes[std::string(question.name)] = prompt_.mode(question.label, question.def);
  }
  if (a.modes["startup"] != "off") {
    const std::string mode = a.modes["startup"];
    // The VM delay is checked against the container default because the container delay is not yet
    // known; the container delay is then checked with the VM delay just given.
    constexpr base::Duration kLxcUp = 10s;
    a.vmUp = prompt_.duration("  Abstand nach einer VM", 45s,
                              [&](const base::Duration& up) { return checkStartup(mode, up, kLxcUp); });
    a.lxcUp = prompt_.duration("  Abstand nach einem Container", kLxcUp,
                               [&](const base::Duration& up) { return checkStartup(mode, a.vmUp, up); });
  }
  a.modes["net_rate"] = prompt_.mode("Durchsatz je Netzwerkkarte begrenzen", "off");
  if (a.modes["net_rate"] != "off") {
    prompt_.say("  Die Einheit ist MB/s, nicht MBit/s — eine Gigabit-Leitung sind 125.");
    const std::string mode = a.modes["net_rate"];
    // Asked as a whole number and stored as a double; trimFloat later writes 125 back as "125".
    a.rate = static_cast<double>(
        prompt_.number("  Rate (MB/s)", 125, [&](const int64_t& rate) { return checkNetRate(mode, rate); }));
  }

  prompt_.say("\n── Dienst-Monitor ──");
  prompt_.say("Proxmox-Units haben kein \"Restart=\". Stirbt pvestatd, bleibt er liegen.");
  a.services = prompt_.yesNo("Abgestürzte Dienste wieder hochholen?", true);
  if (a.services) a.restartLimit = prompt_.number("  Neustarts je Dienst, dann ist Schluss", 3, checkRestartLimit);

  prompt_.say("\n── Mail ──");
  prompt_.say("Ohne Mailserver bleiben alle Meldungen im Protokoll — das ist in Ordnung.");
  // An empty answer is accepted as no mail at all, and then neither a recipient nor a mail section
  // follows.
  a.mailServer = prompt_.text("Mailserver als host:port (leer = keiner)", "", checkMailServer);
  if (!a.mailServer.empty()) {
    // The recipient is validated together with the server it will be sent through.
    a.mailTo = prompt_.text("  Empfänger", "", [&](const std::string& to) { return checkMailRecipient(to, a.mailServer); });
  }

  prompt_.say("\n── Regelmäßiger Bericht ──");
  prompt_.say("Meldet Gäste ohne Sicherung und weitere ungünstige Einstellungen.");
  // The report defaults to yes only when mail can carry it.
  a.report = prompt_.yesNo("Bericht einschalten?", !a.mailServer.empty());
  if (a.report) {
    // The default 168h is one week.
    a.reportEvery = prompt_.duration("  Abstand", 168h,
                                     [&](const base::Duration& every) { return checkReportEvery(node_, every); });
  }

  a.ignore = askIgnore(cluster.unsaved);
  return a;
}

std::vector<int64_t> Wizard::askIgnore(const std::vector<proxmox::Guest>& unsaved) {
  // With no unsaved guests nothing is asked and the ignore list stays empty.
  if (unsaved.empty()) return {};
  prompt_.say("\n── Gäste ohne Sicherung ──");
  for (const auto& guest : unsaved) {
    prompt_.say("  {:<9} {:<6} {}", guest.Kind == proxmox::kLxc ? "Container" : "VM", guest.VMID, guest.Name);
  }
  prompt_.say("Welche davon brauchen bewusst keine Sicherung? Die tauchen dann nicht mehr auf.");
  // Not checked against the list: a guest may be gone or not yet made.
  return prompt_.vmids("Nummern (leer = alle sollen gemeldet werden)", {});
}

std::string Wizard::render(const std::vector<std::string>& storages, const Answers& a) const {
  // The date comes from the injected clock now_, read at render time.
  return wizard::render(localDate(now_()), node_, storages, a);
}

base::Status Wizard::write(const std::string& path, const std::string& text) {
  if (existsAt(path)) {
    const std::string backup = path + ".vor-wizard";
    // A failed backup stops before anything is replaced, so the former file survives untouched.
    if (auto copied = copyFile(path, backup); !copied) {
      return base::Fail(copied.error().Wrap("bisherige konfiguration sichern"));
    }
    prompt_.say("Bisherige Konfiguration gesichert nach {}", backup);
  }
  // Whole or not at all: a crash or a full disk leaves the former file.
  const base::StateFileTexts texts{"verzeichnis anlegen", "konfiguration schreiben", "konfiguration schreiben"};
  if (auto written = base::WriteStateFile(path, text, texts, kConfigMode); !written) return written;
  prompt_.say("Geschrieben nach {}", path);
  return base::Ok();
}

// Writes the text to a fresh private directory, loads it through config::Load, which the service
// also uses, and removes the directory again.
base::Status validate(const std::string& text) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  // Without a usable temp directory, /tmp is used.
  if (ec) tmp = "/tmp";
  std::string dir = (tmp / "korvane-wizardXXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why dir's own buffer is passed to it.
  if (::mkdtemp(dir.data()) == nullptr) return base::Fail(base::PathError("mkdtemp", dir, errno));
  const std::string file = dir + "/config.yaml";
  auto written = base::WriteWholeFile(file, text, kProofMode);
  // A failed write is carried in loaded, so the directory is still removed before the error
  // returns.
  base::Result<config::Config> loaded =
      written ? config::Load(file) : base::Result<config::Config>(std::unexpected(written.error()));
  // Removal errors go to ec and are ignored; the load's outcome is the result.
  fs::remove_all(dir, ec);
  if (!loaded) return base::Fail(loaded.error());
  return base::Ok();
}

base::Status copyFile(const std::string& source, const std::string& target) {
  struct stat st {};
  // The stat supplies the permission bits that the copy keeps.
  if (::stat(source.c_str(), &st) != 0) return base::Fail(base::PathError("stat", source, errno));
  auto content = base::ReadWholeFile(source, kMaxBackupBytes);
  if (!content) return base::Fail(content.error());
  // An absent content is reported as ENOENT from open.
  if (!*content) return base::Fail(base::PathError("open", source, ENOENT));
  // The copy keeps the former file's bits: a file kept private stays so.
  // It replaces whatever stood at target whole, a planted link included,
  // without writing through it.
  return base::ReplaceFile(target, **content, st.st_mode & 0777);
}

// Every failure here is printed as a hint on err and nothing is returned, so the file that was
// written stands either way.
void FirstLook(std::stop_token stop, const std::string& path, proxmox::Cluster& cluster, const CheckRun& checks,
               std::FILE* out, std::FILE* err) {
  auto cfg = config::Load(path);
  if (!cfg) {
    hint(out, err, fmt::format("Hinweis: die geschriebene Konfiguration ließ sich nicht erneut laden: {}", cfg.error()));
    return;
  }
  // Flushed so this heading comes before anything the checks print.
  std::fputs("\n--- Erster Blick auf den Cluster ---\n", out);
  std::fflush(out);
  if (auto checked = checks(stop, *cfg, cluster); !checked) hint(out, err, fmt::format("Hinweis: {}", checked.error()));
}

}  // namespace korvane::wizard
