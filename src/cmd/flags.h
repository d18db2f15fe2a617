#pragma once
// A small single-dash command-line parser: "-name", "--name", "-name=value",
// "-name value" for text flags, "-name" / "-name=true|false" for switches.
// Every argument must be a flag: a stray word ("check" for "-check") would
// otherwise leave the program in the mode its flags name, the service.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::cmd {

// What -format names: how a run that prints its result (-check) writes it
// on standard output. The names are kOutputFormats, in this order.
enum class OutputFormat { Text, JSON, Plugin };
inline const std::vector<std::string> kOutputFormats{"text", "json", "plugin"};
// The format of one of kOutputFormats' names; Text for any other.
OutputFormat OutputFormatNamed(std::string_view name);

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Text(std::string name, std::string* value, std::string usage);
  void Switch(std::string name, bool* value, std::string usage);
  // A text flag that takes one of choices only; any other value is a bad
  // flag, refused with the usage.
  void Choice(std::string name, std::string* value, std::vector<std::string> choices, std::string usage);

  enum class Outcome { Parsed, Help, Error };
  // On Error the message and the usage listing have been written to err;
  // on Help the usage listing.
  Outcome Parse(const std::vector<std::string>& args, std::FILE* err = stderr);

  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string* text = nullptr;
    bool* on = nullptr;
    std::string default_text;
    std::vector<std::string> choices;  // empty: any text
  };
  Flag* find(const std::string& name);
  bool parseOne(const std::vector<std::string>& args, size_t& i, std::string& error);
  std::string unexpected(const std::string& arg);

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace korvane::cmd
