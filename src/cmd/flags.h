#pragma once
// A small single-dash command-line parser: "-name", "--name", "-name=value",
// "-name value" for text flags, "-name" / "-name=true|false" for switches.
// Every argument must be a flag: a stray word ("check" for "-check") would
// otherwise leave the program in the mode its flags name, the service.

#include <cstdio>
#include <string>
#include <vector>

namespace korvane::cmd {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Text(std::string name, std::string* value, std::string usage);
  void Switch(std::string name, bool* value, std::string usage);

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
  };
  Flag* find(const std::string& name);
  bool parseOne(const std::vector<std::string>& args, size_t& i, std::string& error);
  std::string unexpected(const std::string& arg);

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace korvane::cmd
