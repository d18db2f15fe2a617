#pragma once
// The setup wizard: looks at the cluster, asks a fixed series of questions
// (Enter all the way gives a sensible configuration), shows the file it
// made, proves that it loads and only then offers to write it, keeping a
// copy of the file it replaces.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/times.h"
#include "config/config.h"
#include "proxmox/client.h"
#include "wizard/prompt.h"
#include "wizard/render.h"

namespace korvane::wizard {

// What the cluster showed before the questions.
struct Found {
  std::vector<std::string> storages;   // those holding guest disks, sorted
  std::vector<proxmox::Guest> unsaved;  // guests without backup, in the order received
  size_t guests = 0;                    // guests in the cluster
  std::string node;                     // the node chosen when the cluster lacks the host's name, else empty
};

class Wizard {
 public:
  using Clock = std::function<base::Time()>;

  Wizard(proxmox::Client& client, std::string node, int in, std::FILE* out, Clock now = base::Clock::now);

  // Greets, inspects, asks, renders, shows, proves and, when the user agrees,
  // writes path. A stop (Ctrl-C) ends the questions and fails the run with
  // "einrichtung abgebrochen" before anything is written.
  base::Status Run(std::stop_token stop, const std::string& path);

  // The steps of Run (exposed for tests).
  Found inspect(std::stop_token stop);
  Answers askAll(const Found& cluster);
  // When the cluster's node list lacks the node's name, asks which of its
  // nodes this is; the choice becomes the node and cluster.node.
  void askNode(std::stop_token stop, Found& cluster);
  std::vector<int64_t> askIgnore(const std::vector<proxmox::Guest>& unsaved);
  std::string render(const std::vector<std::string>& storages, const Answers& a) const;
  // PATH.vor-wizard keeps the former file (with its permissions), then the
  // text replaces the file whole through a temporary file and a rename.
  // Neither write follows a link planted at the backup's or a temporary
  // file's name.
  base::Status write(const std::string& path, const std::string& text);

 private:
  wizard::Prompt prompt_;
  proxmox::Client& client_;
  std::string node_;
  Clock now_;
};

Wizard New(proxmox::Client& client, std::string node, int in, std::FILE* out);

// Loads the text as the program would load it from a file: nothing when it
// loads and validates, else the reason.
base::Status validate(const std::string& text);

// The whole source file to target, with the source's permission bits,
// replacing target whole (base::ReplaceFile) and never writing through a
// link that stands there.
base::Status copyFile(const std::string& source, const std::string& target);

// The run of the checks that the entry hands in (-check's).
using CheckRun = std::function<base::Status(std::stop_token, const config::Config&, proxmox::Cluster&)>;

// After Run: loads the file at path and runs the checks once as a first look
// at the cluster. Failures are hints on err, never errors: the wizard's work
// is done by then.
void FirstLook(std::stop_token stop, const std::string& path, proxmox::Cluster& cluster, const CheckRun& checks,
               std::FILE* out, std::FILE* err);

}  // namespace korvane::wizard
