#pragma once
// The configuration file: loading, defaults, validation and the per-node view
// of its sections. A Config is read-only once Load has returned it.

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "advice/advice.h"
#include "base/duration.h"
#include "base/error.h"
#include "decode/decode.h"
#include "limits/limits.h"
#include "mail/senders.h"
#include "metrics/metrics.h"
#include "report/settings.h"
#include "services/settings.h"
#include "rules/rules.h"

namespace korvane::config {

inline const std::string kDefaultPath = "/etc/korvane/config.yaml";
inline const std::string kDefaultStateFile = "/var/lib/korvane/state.json";
inline constexpr base::Duration kDefaultPollInterval = base::Seconds(30);
inline constexpr base::Duration kDefaultReconcileInterval = base::Seconds(300);
// Guests a sweep works on at once: as many as the cluster's API proxy has
// workers by default.
inline constexpr int64_t kDefaultSweepParallel = 3;
inline constexpr int64_t kMaxSweepParallel = 16;
// Replaces api.token_secret_file and api.token_secret when set and not empty.
inline const std::string kTokenSecretVariable = "KORVANE_TOKEN_SECRET";
// The SMTP password: from the environment, else from mail.password_file;
// never from the configuration file itself.
inline const std::string kSMTPPasswordVariable = "KORVANE_SMTP_PASSWORD";
// A secret file holds one line; anything larger is refused unread.
inline constexpr size_t kMaxSecretFileBytes = 4096;

// Values of the top-level `mode`: how the cluster is reached.
inline const std::string kModeLocal = "local";  // pvesh on this machine
inline const std::string kModeAPI = "api";      // REST API with a token

// The mail settings moved from the services section to a top-level section
// of their own, since the report needs them too.
inline const std::string kServicesMailMoved =
    "services.mail gibt es nicht mehr — der mailzugang steht jetzt unter \"mail:\" auf oberster ebene, weil ihn auch "
    "der bericht braucht";

// Section name -> undecoded node, as the rules and advice sections hold them.
// An entry with an empty value holds a null node.
using Section = std::map<std::string, YAML::Node>;

// REST API access; looked at only in mode "api".
struct API {
  std::string URL;
  std::string TokenID;
  std::string TokenSecret;
  // A file holding the secret: the environment comes first, then this file,
  // then token_secret.
  std::string TokenSecretFile;
  bool InsecureSkipVerify = false;
  // A PEM file whose certificates are trusted for the API instead of the
  // system's store, such as the cluster's own /etc/pve/pve-root-ca.pem.
  std::string CAFile;

  template <class V>
  void Fields(V&& v) {
    v("url", URL);
    v("token_id", TokenID);
    v("token_secret", TokenSecret);
    v("token_secret_file", TokenSecretFile);
    v("insecure_skip_verify", InsecureSkipVerify);
    v("ca_file", CAFile);
  }
};

// One nodes.<node> entry: the sections that a node may override.
// nullopt is an absent key; an engaged optional may hold a null node (a key
// with an empty value).
struct NodeSettings {
  Section Rules;
  limits::Profile Defaults;
  std::map<std::string, limits::Profile> Pools;
  std::optional<YAML::Node> Services;
  Section Advice;
  std::optional<YAML::Node> Mail;
  std::optional<YAML::Node> Report;
  std::optional<YAML::Node> Metrics;

  template <class V>
  void Fields(V&& v) {
    v("rules", Rules);
    v("defaults", Defaults);
    v("pools", Pools);
    v("services", Services);
    v("advice", Advice);
    v("mail", Mail);
    v("report", Report);
    v("metrics", Metrics);
  }
};

// The name Proxmox VE gives the node on a machine: its host name up to the
// first "." (the machine pve1.example.com is the node pve1).
std::string NodeName(std::string_view hostname);

// What Load asks of the operating system; tests and the fuzzer pass fixed ones.
base::Result<std::string> SystemHostname();
std::string SystemGetenv(const std::string& name);  // empty when unset

struct Environment {
  std::function<base::Result<std::string>()> Hostname = SystemHostname;
  std::function<std::string(const std::string& name)> Getenv = SystemGetenv;
};

struct Config {
  std::string Mode;  // kModeLocal or kModeAPI
  base::Duration PollInterval{0};
  // How often the watcher compares the guest list with the guests it knows;
  // zero switches the comparison off, so absent differs from 0 until the defaults.
  std::optional<decode::DurationOrZero> ReconcileInterval;
  int64_t SweepParallel = kDefaultSweepParallel;
  bool DryRun = false;
  std::string StateFile;
  std::optional<bool> OnlyOwnNode;  // absent differs from no until the defaults
  std::string Node;
  std::string Host;  // the whole host name (never read from the file)
  config::API API;
  limits::Profile Defaults;
  std::map<std::string, limits::Profile> Pools;
  Section Rules;
  std::optional<YAML::Node> Mail;
  std::optional<YAML::Node> Services;
  Section Advice;
  std::optional<YAML::Node> Report;
  std::optional<YAML::Node> Metrics;
  std::map<std::string, NodeSettings> Nodes;
  // Keys of the file that nothing reads, as dotted paths in document order
  // ("poll_intervall", "nodes.pve2.rule"). They are ignored, so that a file
  // written for a newer version still loads, and the entry names them.
  std::vector<std::string> UnknownKeys;
  // Secret files in use that group or others can read, each once, in the
  // order they were found; the start warns about each.
  std::vector<std::string> ReadableSecretFiles;

  // Unknown keys are ignored at this level (and collected in UnknownKeys).
  template <class V>
  void Fields(V&& v) {
    v("mode", Mode);
    v("poll_interval", PollInterval);
    v("reconcile_interval", ReconcileInterval);
    v("sweep_parallel", SweepParallel);
    v("dry_run", DryRun);
    v("state_file", StateFile);
    v("only_own_node", OnlyOwnNode);
    v("node", Node);
    v("api", API);
    v("defaults", Defaults);
    v("pools", Pools);
    v("rules", Rules);
    v("mail", Mail);
    v("services", Services);
    v("advice", Advice);
    v("report", Report);
    v("metrics", Metrics);
    v("nodes", Nodes);
  }

  // The node's rule set: the top-level rules with the node's on top; every
  // enforce turned into report under dry_run. The empty name means no node.
  base::Result<rules::Set> RulesFor(const std::string& node) const;
  // The node's advice checks: the top-level advice section with the node's on
  // top, check by check and key by key. The empty name means no node.
  base::Result<advice::Set> AdviceFor(const std::string& node) const;
  // The node's mail settings: the top-level mail section with the node's on
  // top, key by key; the password from KORVANE_SMTP_PASSWORD, else from
  // the password file, read anew on every call. The empty name means no node.
  base::Result<mail::Settings> MailFor(const std::string& node) const;
  // The node's mail sender: SMTP when to and server are set, else LogOnly.
  base::Result<std::unique_ptr<mail::Sender>> Sender(const std::string& node) const;
  // The node's service monitor settings: the top-level services section with
  // the node's on top, key by key (a units list replaces the whole list);
  // enforce turned into report under dry_run.
  base::Result<services::Settings> ServicesFor(const std::string& node) const;
  // services.json beside the watcher's state file.
  std::filesystem::path ServiceStateFile() const;
  // The node's report settings: the top-level report section with the node's
  // on top, key by key; enforce turned into report under dry_run.
  base::Result<report::Settings> ReportFor(const std::string& node) const;
  // The node's metrics file: the top-level metrics section with the node's
  // on top, key by key.
  base::Result<metrics::Settings> MetricsFor(const std::string& node) const;
  // report.json beside the watcher's state file.
  std::filesystem::path ReportStateFile() const;
  // The profile for a storage on a node and the text of its place in the file.
  // The first found wins whole: nodes.<node>.pools.<storage>, pools.<storage>,
  // nodes.<node>.defaults (only with keys), defaults.
  std::pair<limits::Profile, std::string> ProfileFor(const std::string& node, const std::string& storage) const;
  // node, or the own node's name (NodeName of the host name) when node is empty.
  std::string MonitoredNode() const;
  bool RestrictedToOwnNode() const;

 private:
  friend base::Result<Config> LoadText(std::string_view text, const Environment& env);

  // The first fault that keeps the program from running; changes nothing.
  base::Status validate() const;
  base::Status validateNodes() const;
  base::Status validateRules() const;
  base::Status validateServices() const;
  base::Status validateAdvice() const;
  base::Status validateMail() const;
  base::Status validateReport() const;
  base::Status validateMetrics() const;
  base::Status validateAPI() const;
  // Resolves api.token_secret from the environment, its file or the key.
  base::Status resolveTokenSecret(const Environment& env);
  // Fills ReadableSecretFiles from the secrets this configuration reads.
  void findReadableSecretFiles();

  // How the environment is read after loading (the SMTP password).
  std::function<std::string(const std::string& name)> getenv_ = SystemGetenv;

  // The node's entry; nullptr for the empty name or a node without one.
  const NodeSettings* nodeSettings(const std::string& node) const;
  // A file of the given name in the directory of the watcher's state file.
  std::filesystem::path besideStateFile(const std::string& name) const;
};

// Reads, decodes, completes and validates the configuration file.
base::Result<Config> Load(const std::string& path, const Environment& env = {});
// Load without the file: the text as it would be read from it.
base::Result<Config> LoadText(std::string_view text, const Environment& env = {});

// Decodes a section over a record that holds defaults, refusing keys the record
// does not have. Keys the section leaves out keep their values; a list replaces
// the whole list. Positions in errors count from the section's first line.
template <decode::Record T>
base::Status decodeStrict(T& target, const YAML::Node& node) {
  if (!node.IsDefined()) return base::Ok();
  auto text = decode::Emit(node);
  if (!text) return base::Fail(text.error().Wrap("abschnitt lesen"));
  auto document = decode::Parse(*text);
  if (!document) return base::Fail(document.error());
  try {
    return decode::DecodeStrict(*document, target);
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// A secret kept in a file of its own.
struct SecretFile {
  std::string Secret;
  bool OthersCanRead = false;  // group or others may read the file
};

// Reads the secret from path: a regular file of at most kMaxSecretFileBytes
// holding one line; the trailing line break and blanks are dropped. Errors
// name key, the key that gave the path ("api.token_secret_file").
base::Result<SecretFile> ReadSecretFile(const std::string& key, const std::string& path);

// Whether one of the mapping's keys is exactly key.
bool hasKey(const YAML::Node& node, std::string_view key);

}  // namespace korvane::config
