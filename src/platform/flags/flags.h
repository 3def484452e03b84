// A small command-line flag parser: single- or double-dash flags, "name=value"
// or the next word as a value, boolean switches, "--" to end, and a usage text
// generated from the registered flags.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumivane::platform::flags {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // A text flag; `*target` starts as `def`.
  void String(std::string name, std::string* target, std::string def, std::string usage);
  // A boolean switch, false by default; never takes the next word as its value.
  void Bool(std::string name, bool* target, std::string usage);

  enum class Outcome { Ok, Help, Error };
  // Which error, for a program that words its own messages.
  enum class Fault { None, Syntax, Undefined, NeedsValue, BadBool };
  struct Result {
    Outcome outcome = Outcome::Ok;
    std::string error;  // one line, without the line feed
    Fault fault = Fault::None;
    std::string word;               // the command-line word at fault
    std::vector<std::string> rest;  // the words after the scan ended
  };
  // Scans the words after the program name.
  Result Parse(const std::vector<std::string>& args);

  // True when the last Parse gave flag `name` a value, even one equal to its
  // default or empty.
  bool IsSet(std::string_view name) const;

  // "Usage of <program>:" and one entry per flag in name order.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def;
    std::string* text = nullptr;
    bool* boolean = nullptr;
    bool set = false;
  };
  Flag* find(std::string_view name);
  const Flag* find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
};

// A value in double quotes with control characters and ill-formed bytes escaped.
std::string Quote(std::string_view value);

}  // namespace lumivane::platform::flags
