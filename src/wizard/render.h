#pragma once
// The configuration text the wizard writes: fixed pieces and formatted lines
// in a fixed order, so the comments stand where they help.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace korvane::wizard {

// The rules the wizard asks about, in the order of the questions and the file.
inline constexpr std::string_view kRuleOrder[] = {"io_limits", "discard",     "ssd",     "iothread",
                                                  "guest_agent", "startup", "net_rate"};

// The answers of one run; what was not asked stays zero.
struct Answers {
  std::string node;                          // written as node: when the host's name is no node of the cluster
  int64_t mbpsRd = 0;                        // default read limit, MB/s
  int64_t mbpsWr = 0;                        // default write limit, MB/s
  std::map<std::string, std::string> modes;  // rule name -> off, report or enforce
  base::Duration vmUp{0};                    // start-up delay after a VM
  base::Duration lxcUp{0};                   // start-up delay after a container
  double rate = 0;                           // network rate, MB/s
  bool services = false;                     // the service monitor is wanted
  int64_t restartLimit = 0;
  std::string mailTo;
  std::string mailServer;  // host:port
  bool report = false;     // the periodic report is wanted
  base::Duration reportEvery{0};
  std::vector<int64_t> ignore;  // guests that need no backup, sorted
};

// The whole file. date is the day it is written (2026-03-14); node the node
// it is written on; storages the sorted names of those that hold guest disks.
std::string render(std::string_view date, std::string_view node, const std::vector<std::string>& storages,
                   const Answers& a);

// The shortest decimal text that reads back as the same number, without
// exponent: 125, 12.5, 0.1.
std::string trimFloat(double number);

// The text as a YAML double-quoted scalar that reads back as exactly the
// text: backslash and quote escaped, and so is every character a reader
// could take for a line break or drop (C0 and C1 controls, DEL, U+2028,
// U+2029, U+FEFF). A byte that is no UTF-8 cannot be written and becomes
// U+FFFD. The wizard writes every free-text answer so.
std::string DoubleQuoted(std::string_view text);

// A name bare when YAML reads it back bare as the same text (letters,
// digits, '.', '_' and '-', starting with a letter or digit, and no null
// word), else DoubleQuoted: node and storage names from the cluster or the
// host stay as they always looked, and an odd one cannot break the file.
std::string PlainOrQuoted(std::string_view name);

// The text, or "(keine gefunden)" when it is empty.
std::string orNoneFound(std::string_view text);

}  // namespace korvane::wizard
