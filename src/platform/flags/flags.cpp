#include "platform/flags/flags.h"

#include <algorithm>

#include "platform/text/utf8.h"

namespace lumivane::platform::flags {

namespace {
constexpr char kHex[] = "0123456789abcdef";

bool parseBool(std::string_view v, bool& out) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), v) != std::end(yes)) return out = true, true;
  if (std::find(std::begin(no), std::end(no), v) != std::end(no)) return out = false, true;
  return false;
}
}  // namespace

std::string Quote(std::string_view value) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < value.size()) {
    const Rune r = DecodeRune(value.substr(i));
    const auto byte = static_cast<unsigned char>(value[i]);
    const auto hexByte = [&](unsigned char b) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    };
    if (!r.valid) {
      hexByte(byte);
    } else if (r.value < 0x80) {
      switch (r.value) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.value < 0x20 || r.value == 0x7F) hexByte(byte); else out.push_back(static_cast<char>(byte));
      }
    } else if (r.value < 0xA0 || r.value == 0x2028 || r.value == 0x2029 || r.value == 0xFEFF) {
      // C1 controls and invisible separators would hide in a terminal.
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r.value >> shift) & 0xF]);
    } else {
      out.append(value.substr(i, r.size));
    }
    i += r.size;
  }
  out += "\"";
  return out;
}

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

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  Result result;
  std::size_t i = 0;
  const auto fail = [&](std::string message) {
    result.outcome = Outcome::Error;
    result.error = std::move(message);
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
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + word);
    ++i;
    bool hasValue = false;
    std::string value;
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        result.outcome = Outcome::Help;
        return result;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (flag->boolean != nullptr) {
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      *flag->boolean = v;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    *flag->text = value;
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
