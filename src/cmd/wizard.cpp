#include "cmd/wizard.h"

namespace korvane::cmd {

base::Status runWizard(const std::string&) {
  return base::Fail("der einrichtungsassistent ist in dieser version noch nicht enthalten");
}

}  // namespace korvane::cmd
