/*
 * Registers command-line flags against variables the caller owns, then fills those variables while
 * scanning the words. String and Bool set the default and append a record to flags_; they have to
 * run before Parse, which looks names up there and writes through the record's pointer. The scan
 * ends at the first word that is not a flag. Parse leaves a mark on each flag it set for IsSet,
 * and Usage renders the same records as help text.
 */
#include "platform/flags/flags.h"

#include <algorithm>

#include "platform/text/quote.h"

namespace lumivane::platform::flags {

namespace {
constexpr bool printableAscii(char c) { return c >= 0x20 && c < 0x7F; }

// C1 controls and invisible separators would hide in a terminal.
bool keptWide(char32_t c) { return c >= 0xA0 && c != 0x2028 && c != 0x2029 && c != 0xFEFF; }

constexpr QuoteRule kFlagValue{AsciiWhere(printableAscii), keptWide, QuoteEscapes::C};

bool parseBool(std::string_view v, bool& out) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), v) != std::end(yes)) return out = true, true;
  if (std::find(std::begin(no), std::end(no), v) != std::end(no)) return out = false, true;
  return false;
}
}  // namespace

std::string Quote(std::string_view value) {
  std::string out;
  AppendQuoted(out, value, kFlagValue);
  return out;
}

// The pointer is kept, not owned, so the variable must outlive every later Parse. A null boolean
// pointer is what marks the record as a text flag.
void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  flags_.push_back(Flag{std::move(name), std::move(usage), std::move(def), target, nullptr});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  *target = false;
  flags_.push_back(Flag{std::move(name), std::move(usage), "", nullptr, target});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::IsSet(std::string_view name) const {
  const Flag* flag = find(name);
  return flag != nullptr && flag->set;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  Result result;
  // Only the marks start afresh. A flag absent from this call keeps whatever value an earlier
  // Parse wrote to its target.
  for (auto& f : flags_) f.set = false;
  std::size_t i = 0;
  const auto fail = [&](Fault fault, const std::string& word, std::string message) {
    result.outcome = Outcome::Error;
    result.error = std::move(message);
    result.fault = fault;
    result.word = word;
    return result;
  };
  while (i < args.size()) {
    const std::string& word = args[i];
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {  // "--" ends the scan and is consumed
        ++i;
        break;
      }
    }
    std::string name = word.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(Fault::Syntax, word, "bad flag syntax: " + word);
    ++i;
    bool hasValue = false;
    std::string value;
    // The first equals sign splits, so -o=a=b gives o the value a=b, and -o= gives it an empty
    // value that still counts as given.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when the lookup failed, so a registered help or h flag takes precedence.
      if (name == "help" || name == "h") {
        result.outcome = Outcome::Help;
        return result;
      }
      return fail(Fault::Undefined, word, "flag provided but not defined: -" + name);
    }
    if (flag->boolean != nullptr) {
      // A bare -v means true. In -v false the second word is not consumed and, being plain, ends
      // the scan; switching off takes -v=false.
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        return fail(Fault::BadBool, word,
                    "invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      *flag->boolean = v;
      flag->set = true;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size())
        return fail(Fault::NeedsValue, word, "flag needs an argument: -" + name);
      // The next word is taken whatever it looks like: -o -v gives o the value -v.
      value = args[i++];
    }
    *flag->text = value;
    flag->set = true;
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())),
                     args.end());
  return result;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string entry = "  -" + f->name;
    // This suffix also decides the layout below: two spaces, a dash and one letter make 4
    // characters and stay on one line, while a one-letter text flag is already 11 long and wraps.
    if (f->boolean == nullptr) entry += " string";
    // A one-letter switch keeps its description on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += f->usage;
    if (f->boolean == nullptr && !f->def.empty()) entry += " (default " + Quote(f->def) + ")";
    out += entry + "\n";
  }
  return out;
}

}  // namespace lumivane::platform::flags
