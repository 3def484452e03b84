// What a scalar node of a YAML tree means: its type from an explicit tag or,
// for an untagged plain scalar, from the habits of YAML 1.1, and the value
// that type gives its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/yaml/yaml.h"

namespace lumivane::platform::yaml {

enum class ScalarKind { Null, Bool, Int, Uint, Float, Timestamp, Merge, String };

// What a scalar means once its tag is known.
struct Scalar {
  ScalarKind kind = ScalarKind::String;
  std::string tag;       // short form for messages: "!!int", or an explicit custom tag as written
  bool boolean = false;  // Bool
  std::int64_t integer = 0;           // Int
  std::uint64_t unsignedInteger = 0;  // Uint: above the signed range
  double floating = 0;                // Float
  std::string error;                  // an explicit standard tag that the text does not fit
};

// Gives `node` (a scalar) its type. Quoted and block scalars are strings; an
// explicit standard tag is checked against the text; custom tags behave as
// strings. Untagged plain scalars follow YAML 1.1 habits: ~ null Null NULL and
// empty are null; yes/no/on/off/y/n and true/false in three casings are
// booleans; integers may be signed, carry 0x/0o/0b or a leading 0 (octal) and
// underscores; decimals with fraction or exponent and .inf/.nan are floats;
// dates are timestamps; "<<" is the merge key; everything else is a string.
Scalar Resolve(const Node& node);

// The whole number that `scalar` (resolved from `node`) stands for, when it
// fits a signed 64-bit integer: null is 0, an integer itself, a float cut
// toward zero, computed exactly from its text. nullopt for any other kind,
// for infinities and NaN, and for values outside the range.
std::optional<std::int64_t> WholeNumber(const Node& node, const Scalar& scalar);

// "tag:yaml.org,2002:int" becomes "!!int"; other tags stay as they are.
std::string ShortTag(std::string_view tag);

}  // namespace lumivane::platform::yaml
