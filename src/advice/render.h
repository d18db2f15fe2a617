#pragma once
// The text of grouped findings, as -check prints them and the report mails them.

#include <string>
#include <vector>

#include "advice/advice.h"

namespace korvane::advice {

// How a group's heading, the check's name, stands out.
enum class Heading {
  Plain,       // the name on its line (a terminal)
  Underlined,  // underlined with "-" and followed by an empty line (a mail)
};

// One block per group (Group): an empty line, the heading, the subjects as
// "  - " lines, an empty line, then "  Warum:" and "  Was tun:" with their
// texts starting in one column. Lines end in "\n".
std::string RenderGroups(const std::vector<Finding>& findings, Heading heading);

}  // namespace korvane::advice
