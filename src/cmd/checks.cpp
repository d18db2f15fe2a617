#include "cmd/checks.h"

#include <fmt/format.h>

#include "advice/render.h"

namespace korvane::cmd {

namespace {

constexpr const char* kNoFindings = "Keine Befunde — alles Geprüfte sieht gut aus.\n";

void write(std::FILE* file, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), file);
  std::fflush(file);
}

}  // namespace

std::string findingsText(const std::vector<advice::Finding>& findings) {
  if (findings.empty()) return kNoFindings;
  return fmt::format("{} Befund(e):\n", findings.size()) + advice::RenderGroups(findings, advice::Heading::Plain);
}

base::Status runChecks(std::stop_token stop, const config::Config& cfg, proxmox::Cluster& cluster, std::FILE* out,
                       std::FILE* err) {
  auto set = cfg.AdviceFor(cfg.MonitoredNode());
  if (!set) return base::Fail(set.error());
  advice::Outcome outcome = set->Run(stop, cluster);
  if (!outcome.Errors.empty()) {
    std::string lines;
    for (const base::Error& e : outcome.Errors) lines += fmt::format("nicht geprüft: {}\n", e.Message());
    write(err, lines);
    return base::Failf("{} von {} prüfung(en) konnten nicht laufen", outcome.Errors.size(), set->Checks().size());
  }
  write(out, findingsText(outcome.Findings));
  return base::Ok();
}

}  // namespace korvane::cmd
