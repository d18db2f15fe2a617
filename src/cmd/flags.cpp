/*
 * Parses command-line flags into variables the caller owns: text, choice and switch flags are
 * registered first, then Parse walks the arguments and writes each value through the stored
 * pointer. parseOne handles one argument and reports a parsed flag, a word that is no flag, or an
 * error text. Parse turns an error or a stray word into a message followed by the usage on err. -h
 * and -help print the usage unless a flag of that name was registered.
 */
#include "cmd/flags.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/quote.h"

namespace korvane::cmd {
namespace {

// out is set only on a match. The comma expression assigns, then returns true.
bool parseBool(const std::string& text, bool& out) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return out = true, true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return out = false, true;
  }
  return false;
}

// The word without the dashes in front, also those a text editor or a web
// page makes of "--" (en and em dash).
std::string withoutDashes(std::string word) {
  for (;;) {
    if (word.starts_with("-")) {
      word.erase(0, 1);
    } else if (word.starts_with("\u2013") || word.starts_with("\u2014")) {
      word.erase(0, 3);
    } else {
      return word;
    }
  }
}

// "text, json oder plugin".
std::string choiceList(const std::vector<std::string>& choices) {
  // {"text", "json", "plugin"} gives "text, json oder plugin"; a single choice stands alone.
  if (choices.size() == 1) return choices.front();
  std::vector<std::string> head(choices.begin(), choices.end() - 1);
  return fmt::format("{} oder {}", fmt::join(head, ", "), choices.back());
}

}  // namespace

void FlagSet::Text(std::string name, std::string* value, std::string usage) {
  // The variable's value at registration becomes the default shown by Usage, so it must be set
  // before the flag is registered.
  flags_.push_back(Flag{std::move(name), std::move(usage), value, nullptr, *value, {}});
}

void FlagSet::Choice(std::string name, std::string* value, std::vector<std::string> choices, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), value, nullptr, *value, std::move(choices)});
}

// Any name other than the second and third entry of kOutputFormats falls back to Text.
OutputFormat OutputFormatNamed(std::string_view name) {
  if (name == kOutputFormats[1]) return OutputFormat::JSON;
  if (name == kOutputFormats[2]) return OutputFormat::Plugin;
  return OutputFormat::Text;
}

// A null text pointer marks a switch; switches show no default.
void FlagSet::Switch(std::string name, bool* value, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), nullptr, value, {}, {}});
}

// Linear search; with a name registered twice, the first registration wins.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Aufruf von {}:\n", program_);
  for (const auto& f : flags_) {
    if (f.text) {
      out += fmt::format("  -{} text\n    \t{}", f.name, f.usage);
      if (!f.default_text.empty()) out += fmt::format(" (vorgabe {})", base::Quote(f.default_text));
      out += "\n";
    } else {
      out += fmt::format("  -{}\n    \t{}\n", f.name, f.usage);
    }
  }
  return out;
}

// The message for an argument that is no flag, with the flag it names.
std::string FlagSet::unexpected(const std::string& arg) {
  std::string message = fmt::format("unerwartetes argument {}", base::Quote(arg));
  const std::string name = withoutDashes(arg);
  if (!name.empty() && find(name)) message += fmt::format(" (gemeint: -{}?)", name);
  return message;
}

// Parses args[i] (and possibly args[i+1]); false with an empty error means
// "not a flag", false with an error text means a bad flag.
bool FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, std::string& error) {
  const std::string& arg = args[i];
  if (arg.size() < 2 || arg[0] != '-') return false;
  // "-name" and "--name" are the same flag.
  size_t dashes = arg[1] == '-' ? 2 : 1;
  // The index moves past "--" and no error is set. Parse then rejects whatever follows, or stops
  // if nothing does.
  if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
    ++i;
    return false;
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    error = fmt::format("ungültige flag-schreibweise: {}", arg);
    return false;
  }
  std::string value;
  bool has_value = false;
  // Splits at the first '='. The value may be empty: "-format=" gives "", which a switch rejects.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  if (name == "h" || name == "help") {
    if (!find(name)) {
      error = "help";
      return false;
    }
  }
  Flag* flag = find(name);
  if (!flag) {
    error = fmt::format("unbekannte option: -{}", name);
    return false;
  }
  // A switch never takes the next argument: "-x false" leaves "false" to be rejected as
  // unexpected.
  if (flag->on) {
    bool on = true;
    if (has_value && !parseBool(value, on)) {
      error = fmt::format("ungültiger wert {} für -{}: erwartet true oder false", base::Quote(value), name);
      return false;
    }
    *flag->on = on;
  } else {
    // The next argument is taken as the value even if it starts with a dash.
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error = fmt::format("-{} braucht einen wert", name);
        return false;
      }
      value = args[++i];
    }
    if (!flag->choices.empty() && std::find(flag->choices.begin(), flag->choices.end(), value) == flag->choices.end()) {
      error = fmt::format("ungültiger wert {} für -{}: erwartet {}", base::Quote(value), name, choiceList(flag->choices));
      return false;
    }
    *flag->text = value;
  }
  // Steps past the flag, or past its value when one was taken from the next argument.
  ++i;
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::FILE* err) {
  size_t i = 0;
  while (i < args.size()) {
    std::string error;
    if (parseOne(args, i, error)) continue;
    if (error == "help") {
      std::fputs(Usage().c_str(), err);
      return Outcome::Help;
    }
    // The program takes no arguments but flags, also none after "--".
    if (error.empty() && i < args.size()) error = unexpected(args[i]);
    // An error from parseOne, or a stray word, stops parsing; values already written stay set.
    if (!error.empty()) {
      std::fputs(fmt::format("{}\n{}", error, Usage()).c_str(), err);
      return Outcome::Error;
    }
  }
  return Outcome::Parsed;
}

}  // namespace korvane::cmd
