/*
 * Turns findings into plain text: Group merges them per check, and each group becomes a heading,
 * bullet lines for its subjects, and the shared why and action texts.
 */
#include "advice/render.h"

#include <fmt/format.h>

namespace korvane::advice {

std::string RenderGroups(const std::vector<Finding>& findings, Heading heading) {
  std::string out;
  for (const Findings& group : Group(findings)) {
    out += fmt::format("\n{}\n", group.Check);
    // The underline length is the name's byte count, so it matches the visible width only for
    // ASCII names.
    if (heading == Heading::Underlined) out += fmt::format("{}\n\n", std::string(group.Check.size(), '-'));
    for (const std::string& subject : group.Subjects) out += fmt::format("  - {}\n", subject);
    out += fmt::format("\n  Warum:   {}\n  Was tun: {}\n", group.Why, group.Action);
  }
  return out;
}

}  // namespace korvane::advice
