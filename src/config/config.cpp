#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/oserror.h"
#include "base/quote.h"
#include "base/statefile.h"
#include "decode/suggest.h"

namespace korvane::config {
namespace {

const char* const kDefaultsMissing = "defaults fehlt: ohne Standardprofil bliebe ein unbekannter pool ungedrosselt";

base::Status applyDefaults(Config& cfg, const Environment& env) {
  if (cfg.Mode.empty()) cfg.Mode = kModeLocal;
  // A negative interval stays and is refused by validation.
  if (cfg.PollInterval == base::Duration::zero()) cfg.PollInterval = kDefaultPollInterval;
  // Absent: 5m, or every poll where the polls are further apart.
  if (!cfg.ReconcileInterval) cfg.ReconcileInterval = {std::max(kDefaultReconcileInterval, cfg.PollInterval)};
  if (cfg.StateFile.empty()) cfg.StateFile = kDefaultStateFile;
  // An absent pools map is already the empty map.
  if (!cfg.OnlyOwnNode) cfg.OnlyOwnNode = cfg.Mode == kModeLocal;
  auto host = env.Hostname();
  if (!host) return base::Fail(host.error().Wrap("eigenen node-namen ermitteln"));
  cfg.Host = std::move(*host);
  if (*cfg.OnlyOwnNode && cfg.Node.empty()) cfg.Node = NodeName(cfg.Host);
  return base::Ok();
}

base::Status validateProfile(const std::string& place, const limits::Profile& profile) {
  for (const auto& [key, value] : profile) {
    bool known = false;
    for (const auto& k : limits::Keys()) known = known || k == key;
    if (!known) return base::Failf("{}: unbekannter schlüssel {}", place, base::Quote(key));
    if (value < 0) return base::Failf("{}.{}: wert darf nicht negativ sein", place, key);
  }
  if (auto s = limits::CheckProfile(profile); !s) return base::Fail(s.error().Wrap(place));
  return base::Ok();
}

// Proves a section the way the running program resolves it: for the top level
// alone, then for every node listed under nodes, with the node in front.
// resolve gives a result of any kind; only its error counts here.
template <class Resolve>
base::Status eachResolution(const Config& cfg, Resolve&& resolve) {
  if (auto resolved = resolve(std::string()); !resolved) return base::Fail(resolved.error());
  for (const auto& [name, settings] : cfg.Nodes) {
    if (auto resolved = resolve(name); !resolved) return base::Fail(resolved.error().Wrap("nodes." + name));
  }
  return base::Ok();
}

// A record section: the top-level one, then the node's, each decoded over
// what came before, key by key. An absent key (nullopt, or no node section)
// is skipped; a key with an empty value is a section without keys.
template <decode::Record T>
base::Status decodeLayers(T& record, const std::optional<YAML::Node>& top, const std::optional<YAML::Node>* own) {
  for (const std::optional<YAML::Node>* section : {&top, own}) {
    if (!section || !*section) continue;
    if (auto s = decodeStrict(record, **section); !s) return s;
  }
  return base::Ok();
}

// Keys that no decoding reads, in document order: those of the lenient
// records here and those that the rules sections pass over. A rule's own
// options are not among them: the rule set refuses an unknown one with its
// own message; only the keys below them (vm, lxc) are passed over.
std::vector<decode::IgnoredKey> unknownKeys(const YAML::Node& root, Config& cfg) {
  auto keys = decode::UnknownKeys(root, cfg);
  auto addRules = [&](const Section& rules, const std::string& prefix) {
    for (auto& key : rules::UnknownKeys(rules, prefix)) {
      const std::string_view inRule = std::string_view(key.Path).substr(prefix.size());
      if (std::count(inRule.begin(), inRule.end(), '.') > 1) keys.push_back(std::move(key));
    }
  };
  addRules(cfg.Rules, "rules.");
  for (const auto& [name, settings] : cfg.Nodes) addRules(settings.Rules, "nodes." + name + ".rules.");
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return std::pair(a.Mark.line, a.Mark.column) < std::pair(b.Mark.line, b.Mark.column);
  });
  return keys;
}

// A CA bundle holds a few hundred certificates at most (the system's whole
// store is well below 1 MiB).
constexpr size_t kMaxCAFileBytes = size_t{16} << 20;

// The API's CA file must be readable now, not at the first request.
base::Status validateCAFile(const std::string& path) {
  const std::string place = "api.ca_file " + base::Quote(path);
  auto content = base::ReadWholeFile(path, kMaxCAFileBytes);
  if (!content) return base::Fail(content.error().Wrap(place + " nicht lesbar"));
  if (!*content) return base::Fail(place + " nicht lesbar: datei nicht gefunden");
  if ((*content)->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return base::Fail(place + " enthält kein zertifikat im PEM-format");
  }
  return base::Ok();
}

// The blanks and line breaks an editor or `echo` leaves after the secret.
std::string_view trimTrailingBlanks(std::string_view text) {
  const size_t end = text.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

bool othersCanRead(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace

base::Result<SecretFile> ReadSecretFile(const std::string& key, const std::string& path) {
  const std::string place = key + " " + base::Quote(path);
  auto content = base::ReadWholeFile(path, kMaxSecretFileBytes);
  if (!content) return base::Fail(content.error().Wrap(place + " nicht lesbar"));
  if (!*content) return base::Fail(place + " nicht lesbar: datei nicht gefunden");
  const std::string_view secret = trimTrailingBlanks(**content);
  if (secret.empty()) return base::Fail(place + " ist leer");
  if (secret.find('\n') != std::string_view::npos) return base::Fail(place + " enthält mehr als eine zeile");
  return SecretFile{std::string(secret), othersCanRead(path)};
}

std::string NodeName(std::string_view hostname) {
  return std::string(hostname.substr(0, hostname.find('.')));
}

base::Result<std::string> SystemHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return base::Fail(fmt::format("hostname: {}", base::ErrnoText(errno)));
  }
  return std::string(name);
}

std::string SystemGetenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::string(value) : std::string();
}

base::Result<Config> Load(const std::string& path, const Environment& env) {
  // The parser's own limit: a larger file is refused before it is read whole.
  auto content = base::ReadWholeFile(path, decode::kMaxDocumentBytes);
  if (!content) return base::Fail(content.error().Wrap("konfiguration lesen"));
  if (!*content) return base::Fail(base::PathError("open", path, ENOENT).Wrap("konfiguration lesen"));
  return LoadText(**content, env);
}

base::Result<Config> LoadText(std::string_view text, const Environment& env) {
  auto root = decode::Parse(text);
  if (!root) return base::Fail(root.error().Wrap("konfiguration auswerten"));
  Config cfg;
  // A file without content is an empty record; validation then names what is missing.
  if (!root->IsNull()) {
    base::Status decoded;
    try {
      decoded = decode::DecodeValue(*root, cfg);
    } catch (const std::exception& e) {
      decoded = base::Fail(e.what());
    }
    if (!decoded) return base::Fail(decoded.error().Wrap("konfiguration auswerten"));
    auto ignored = unknownKeys(*root, cfg);
    // A key this near a known one is a typo: its value (a misspelt dry_run)
    // would be lost without a word.
    if (auto typo = decode::FirstTypo(ignored)) {
      return base::Failf("konfiguration prüfen: unbekannter schlüssel {} (gemeint: {}?)", typo->Path, typo->Meant);
    }
    for (auto& key : ignored) cfg.UnknownKeys.push_back(std::move(key.Path));
  }
  if (auto s = applyDefaults(cfg, env); !s) return base::Fail(s.error());
  if (auto s = cfg.resolveTokenSecret(env); !s) return base::Fail(s.error());
  cfg.getenv_ = env.Getenv;
  if (auto s = cfg.validate(); !s) return base::Fail(s.error());
  cfg.findReadableSecretFiles();
  return cfg;
}

base::Status Config::resolveTokenSecret(const Environment& env) {
  if (auto secret = env.Getenv(kTokenSecretVariable); !secret.empty()) {
    API.TokenSecret = std::move(secret);
    return base::Ok();
  }
  // The api section counts only in mode api; a file it names is read only there.
  if (API.TokenSecretFile.empty() || Mode != kModeAPI) return base::Ok();
  auto file = ReadSecretFile("api.token_secret_file", API.TokenSecretFile);
  if (!file) return base::Fail(file.error());
  API.TokenSecret = std::move(file->Secret);
  return base::Ok();
}

void Config::findReadableSecretFiles() {
  std::vector<std::string> files;
  if (Mode == kModeAPI && !API.TokenSecretFile.empty() && getenv_(kTokenSecretVariable).empty()) {
    files.push_back(API.TokenSecretFile);
  }
  // Validation has resolved every mail section already.
  std::vector<std::string> nodes{std::string()};
  for (const auto& [name, settings] : Nodes) nodes.push_back(name);
  for (const auto& node : nodes) {
    auto settings = MailFor(node);
    if (settings && !settings->PasswordFile.empty() && getenv_(kSMTPPasswordVariable).empty()) {
      files.push_back(settings->PasswordFile);
    }
  }
  for (auto& file : files) {
    if (!othersCanRead(file)) continue;
    if (std::find(ReadableSecretFiles.begin(), ReadableSecretFiles.end(), file) != ReadableSecretFiles.end()) continue;
    ReadableSecretFiles.push_back(std::move(file));
  }
}

base::Status Config::validate() const {
  if (Mode != kModeAPI && Mode != kModeLocal) {
    return base::Failf("mode muss {} oder {} sein, ist {}", base::Quote(kModeAPI), base::Quote(kModeLocal),
                       base::Quote(Mode));
  }
  if (PollInterval < base::Seconds(1)) {
    return base::Failf("poll_interval muss mindestens 1s sein, ist {}", base::FormatDuration(PollInterval));
  }
  if (const base::Duration reconcile = ReconcileInterval ? ReconcileInterval->Value : kDefaultReconcileInterval;
      reconcile != base::Duration::zero() && reconcile < PollInterval) {
    return base::Failf("reconcile_interval muss 0 oder mindestens poll_interval ({}) sein, ist {}",
                       base::FormatDuration(PollInterval), base::FormatDuration(reconcile));
  }
  if (SweepParallel < 1 || SweepParallel > kMaxSweepParallel) {
    return base::Failf("sweep_parallel muss zwischen 1 und {} liegen, ist {}", kMaxSweepParallel, SweepParallel);
  }
  if (Defaults.empty()) return base::Fail(kDefaultsMissing);
  if (auto s = validateProfile("defaults", Defaults); !s) return s;
  for (const auto& [storage, profile] : Pools) {
    if (storage.find(':') != std::string::npos) {
      return base::Failf("pools.{}: profile je node stehen unter nodes.<node>.pools.<pool>", storage);
    }
    if (auto s = validateProfile("pools." + storage, profile); !s) return s;
  }
  if (auto s = validateNodes(); !s) return s;
  if (auto s = validateRules(); !s) return s;
  if (auto s = validateServices(); !s) return s;
  if (auto s = validateAdvice(); !s) return s;
  if (auto s = validateMail(); !s) return s;
  if (auto s = validateReport(); !s) return s;
  if (auto s = validateMetrics(); !s) return s;
  if (Mode == kModeAPI) {
    if (auto s = validateAPI(); !s) return s;
  }
  return base::Ok();
}

base::Status Config::validateNodes() const {
  for (const auto& [name, settings] : Nodes) {
    // An empty node defaults falls back to the top-level one.
    if (!settings.Defaults.empty()) {
      if (auto s = validateProfile("nodes." + name + ".defaults", settings.Defaults); !s) return s;
    }
    // Node-level storage names may hold ':'.
    for (const auto& [storage, profile] : settings.Pools) {
      if (auto s = validateProfile("nodes." + name + ".pools." + storage, profile); !s) return s;
    }
  }
  return base::Ok();
}

base::Status Config::validateRules() const {
  return eachResolution(*this, [this](const std::string& node) { return RulesFor(node); });
}

base::Status Config::validateServices() const {
  return eachResolution(*this, [this](const std::string& node) { return ServicesFor(node); });
}

base::Status Config::validateAdvice() const {
  return eachResolution(*this, [this](const std::string& node) { return AdviceFor(node); });
}

base::Status Config::validateMail() const {
  return eachResolution(*this, [this](const std::string& node) { return MailFor(node); });
}

base::Status Config::validateReport() const {
  return eachResolution(*this, [this](const std::string& node) { return ReportFor(node); });
}

base::Status Config::validateMetrics() const {
  return eachResolution(*this, [this](const std::string& node) { return MetricsFor(node); });
}

base::Status Config::validateAPI() const {
  if (API.URL.empty()) return base::Failf("api.url fehlt, wird für mode {} gebraucht", base::Quote(kModeAPI));
  if (API.TokenID.empty()) return base::Failf("api.token_id fehlt, wird für mode {} gebraucht", base::Quote(kModeAPI));
  if (API.TokenSecret.empty()) {
    return base::Failf("api-token-secret fehlt: in der konfiguration oder über {} setzen", kTokenSecretVariable);
  }
  if (!API.CAFile.empty()) return validateCAFile(API.CAFile);
  return base::Ok();
}

const NodeSettings* Config::nodeSettings(const std::string& node) const {
  if (node.empty()) return nullptr;
  auto it = Nodes.find(node);
  return it == Nodes.end() ? nullptr : &it->second;
}

base::Result<rules::Set> Config::RulesFor(const std::string& node) const {
  static const Section kNone;
  const NodeSettings* settings = nodeSettings(node);
  auto set = rules::Build(Rules, settings ? settings->Rules : kNone);
  if (!set) return base::Fail(set.error());
  if (DryRun) set->ReportOnly();
  return set;
}

base::Result<advice::Set> Config::AdviceFor(const std::string& node) const {
  // Checks change nothing, so dry_run leaves them as they are.
  static const Section kNone;
  const NodeSettings* settings = nodeSettings(node);
  return advice::Build(Advice, settings ? settings->Advice : kNone);
}

base::Result<mail::Settings> Config::MailFor(const std::string& node) const {
  mail::Settings settings;
  const NodeSettings* own = nodeSettings(node);
  if (auto s = decodeLayers(settings, Mail, own ? &own->Mail : nullptr); !s) return base::Fail(s.error().Wrap("mail"));
  settings.Password = getenv_ ? getenv_(kSMTPPasswordVariable) : std::string();
  if (settings.Password.empty() && !settings.PasswordFile.empty()) {
    auto file = ReadSecretFile("mail.password_file", settings.PasswordFile);
    if (!file) return base::Fail(file.error());
    settings.Password = std::move(file->Secret);
  }
  if (auto s = mail::Validate(settings); !s) return base::Fail(s.error().Wrap("mail"));
  return settings;
}

base::Result<std::unique_ptr<mail::Sender>> Config::Sender(const std::string& node) const {
  auto settings = MailFor(node);
  if (!settings) return base::Fail(settings.error());
  return mail::NewSender(*settings, Host);
}

base::Result<services::Settings> Config::ServicesFor(const std::string& node) const {
  services::Settings settings = services::DefaultSettings();
  const NodeSettings* own = nodeSettings(node);
  for (const std::optional<YAML::Node>* section : {&Services, own ? &own->Services : nullptr}) {
    if (section && *section && hasKey(**section, "mail")) return base::Fail(kServicesMailMoved);
  }
  if (auto s = decodeLayers(settings, Services, own ? &own->Services : nullptr); !s) {
    return base::Fail(s.error().Wrap("services"));
  }
  if (DryRun && settings.Mode.IsEnforce()) settings.Mode = mode::Mode::Report();
  if (auto s = services::Validate(settings); !s) return base::Fail(s.error().Wrap("services"));
  return settings;
}

base::Result<report::Settings> Config::ReportFor(const std::string& node) const {
  report::Settings settings = report::DefaultSettings();
  const NodeSettings* own = nodeSettings(node);
  if (auto s = decodeLayers(settings, Report, own ? &own->Report : nullptr); !s) {
    return base::Fail(s.error().Wrap("report"));
  }
  if (DryRun && settings.Mode.IsEnforce()) settings.Mode = mode::Mode::Report();
  if (auto s = report::Validate(settings); !s) return base::Fail(s.error().Wrap("report"));
  return settings;
}

base::Result<metrics::Settings> Config::MetricsFor(const std::string& node) const {
  metrics::Settings settings;
  const NodeSettings* own = nodeSettings(node);
  if (auto s = decodeLayers(settings, Metrics, own ? &own->Metrics : nullptr); !s) {
    return base::Fail(s.error().Wrap("metrics"));
  }
  if (auto s = metrics::Validate(settings); !s) return base::Fail(s.error().Wrap("metrics"));
  return settings;
}

std::filesystem::path Config::besideStateFile(const std::string& name) const {
  return (std::filesystem::path(StateFile).parent_path() / name).lexically_normal();
}

std::filesystem::path Config::ServiceStateFile() const { return besideStateFile("services.json"); }

std::filesystem::path Config::ReportStateFile() const { return besideStateFile("report.json"); }

std::pair<limits::Profile, std::string> Config::ProfileFor(const std::string& node, const std::string& storage) const {
  const NodeSettings* settings = nodeSettings(node);
  // A pool entry counts even without keys: it means "no limits here".
  if (settings) {
    if (auto it = settings->Pools.find(storage); it != settings->Pools.end()) {
      return {it->second, "nodes." + node + ".pools." + storage};
    }
  }
  if (auto it = Pools.find(storage); it != Pools.end()) return {it->second, "pools." + storage};
  if (settings && !settings->Defaults.empty()) return {settings->Defaults, "nodes." + node + ".defaults"};
  return {Defaults, "defaults"};
}

std::string Config::MonitoredNode() const { return Node.empty() ? NodeName(Host) : Node; }

bool Config::RestrictedToOwnNode() const { return OnlyOwnNode.value_or(false); }

bool hasKey(const YAML::Node& node, std::string_view key) {
  // The children two at a time: for a mapping its keys, for a sequence every
  // other item. A scalar has no children.
  if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (it->first.IsScalar() && it->first.Scalar() == key) return true;
    }
  } else if (node.IsSequence()) {
    std::size_t i = 0;
    for (const auto& item : node) {
      if (i++ % 2 == 0 && item.IsScalar() && item.Scalar() == key) return true;
    }
  }
  return false;
}

}  // namespace korvane::config
