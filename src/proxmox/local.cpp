/*
 * Runs the pvesh binary once per transport call: get and set turn a Resource and its parameters or
 * fields into arguments, and run appends the JSON output option, runs the binary under limits_ and
 * returns stdout, or an error naming the command with pvesh's stderr or the runner's own failure.
 */
#include "proxmox/local.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "exec/run.h"
#include "proxmox/json.h"

namespace korvane::proxmox {

LocalClient NewLocalClient() { return LocalClient(); }

base::Result<std::string> LocalClient::run(std::stop_token stop, std::vector<std::string> args) const {
  args.emplace_back("--output-format");
  args.emplace_back("json");
  exec::Outcome outcome = exec::Run(stop, binary_, args, limits_);
  if (!outcome.failure) return std::move(outcome.out);
  // The word is fixed: the text names the command, not the stand-in.
  std::string joined = fmt::format("{}", fmt::join(args, " "));
  // At a limit the runner's cause is the news; what pvesh wrote may be endless.
  std::string_view stderrText = outcome.limited ? "" : base::TrimSpace(outcome.err);
  // The joined text includes "--output-format json", since run added them to args before joining.
  if (!stderrText.empty()) return base::Failf("pvesh {}: {}", joined, stderrText);
  return base::Fail(outcome.failure->Wrap("pvesh " + joined));
}

namespace {

// Segments go to pvesh unchanged, each joined into the path as given.
std::string unescaped(const std::string& segment) { return segment; }

}  // namespace

base::Result<std::string> LocalClient::get(std::stop_token stop, const Resource& resource) {
  std::vector<std::string> args{"get", resource.Path(unescaped)};
  for (const auto& [key, value] : resource.Params) {
    args.push_back("--" + key);
    args.push_back(value);
  }
  return run(stop, std::move(args));
}

base::Status LocalClient::set(std::stop_token stop, const Resource& resource, const ConfigMap& fields) {
  std::vector<std::string> args{"set", resource.Path(unescaped)};
  // Two for verb and path, two per field, and two that run appends, so run's additions need no
  // regrowth.
  args.reserve(2 + 2 * fields.size() + 2);
  for (const auto& [key, value] : fields) {
    args.push_back("-" + key);
    args.push_back(value);
  }
  auto output = run(stop, std::move(args));
  if (!output) return base::Fail(output.error());
  return base::Ok();
}

}  // namespace korvane::proxmox
