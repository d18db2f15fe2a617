#pragma once
// Runs a program without a shell: argv as given, stdout and stderr captured,
// stdin empty (/dev/null). The child runs in a process group of its own and
// gets this process's environment without the program's secrets. The whole
// group is killed when stop is requested, when the child runs longer than its
// time limit or writes more than its output cap, and when the child ends
// while members of its group live on; nothing of it outlives the call.

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace korvane::exec {

// Far above the largest answer of a real cluster; what a child writes beyond
// it on either stream is a fault, not data.
inline constexpr size_t kOutputCap = size_t{64} << 20;

// The time limit for systemctl show and restart: a restart waits for the unit
// to stop and start again, which may take a while, but not for ever.
inline constexpr base::Duration kSystemctlTimeLimit = base::Seconds(60);

// Environment variables that hold the program's own credentials; no child
// ever sees them.
inline constexpr std::string_view kSecretVariables[] = {"KORVANE_TOKEN_SECRET", "KORVANE_SMTP_PASSWORD"};

struct Limits {
  base::Duration time;         // from the start of the child; must be positive
  size_t output = kOutputCap;  // bytes a stream may write in all
  // Not 0: only the last tail bytes of each stream are kept, for a child
  // whose output is only quoted; output still counts all of it.
  size_t tail = 0;
};

struct Outcome {
  std::string out;  // what the child wrote to stdout (at most the cap, or its tail)
  std::string err;  // what the child wrote to stderr (at most the cap, or its tail)
  // Set when the process could not start or did not exit with status 0:
  // "exit status 3", "signal: killed", or for a program that is not found
  // `exec: "pvesh": executable file not found in $PATH`; for a limit
  // "keine antwort nach 2m0s, prozess beendet" or
  // "ausgabe größer als 64 MiB, prozess beendet" (fehlerausgabe for stderr).
  std::optional<base::Error> failure;
  // The runner ended the child at one of its limits; failure says which.
  // What the child wrote up to then is no answer and no error text of its own.
  bool limited = false;
};

// binary is looked up in PATH unless it contains '/'.
Outcome Run(std::stop_token stop, const std::string& binary, const std::vector<std::string>& args,
            const Limits& limits);

}  // namespace korvane::exec
