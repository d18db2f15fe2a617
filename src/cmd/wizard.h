#pragma once
// -wizard: the guided first setup, run before any configuration is loaded.

#include <string>

#include "base/error.h"

namespace korvane::cmd {

base::Status runWizard(const std::string& configPath);

}  // namespace korvane::cmd
