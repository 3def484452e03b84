// YAML text as a small tree of nodes, built from libyaml's event parser, and
// the rules that give an untagged plain scalar its type. Only the first
// document of a stream is read. Typed decoding (decoder.h) works on this tree;
// nothing here knows what the document is for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane::platform::yaml {

// Collections nested deeper than this are refused, so that nothing that walks
// a tree recursively can run out of stack.
inline constexpr int kMaxDepth = 10'000;

enum class NodeKind { Scalar, Sequence, Mapping, Alias };

struct Node {
  NodeKind kind = NodeKind::Scalar;
  std::string tag;     // explicit tag, expanded ("tag:yaml.org,2002:str"); empty when none
  std::string value;   // a scalar's text after quoting and escapes; an alias's anchor name
  bool plain = false;  // a scalar written without quotes and without | or >
  int line = 0;        // where the node starts, counted from 1
  const Node* target = nullptr;       // an alias's anchored node
  std::vector<const Node*> children;  // sequence items; mapping keys and values alternating
};

// Owns every node of one document; nodes refer to each other by plain pointers.
class Document {
 public:
  // Null when the stream holds no document at all.
  const Node* Root() const { return root_; }
  std::size_t Size() const { return nodes_.size(); }

  Node& Add(NodeKind kind, int line);
  void SetRoot(const Node* root) { root_ = root; }

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
  const Node* root_ = nullptr;
};

struct ParseResult {
  std::unique_ptr<Document> document;  // set exactly when error is empty
  std::string error;                   // "yaml: ..." text
};

// Reads the first document of `bytes` (UTF-8, or UTF-8/UTF-16 with a
// byte-order mark). Syntax errors read "yaml: line N: <problem>"; an alias to
// an anchor not defined before it is "yaml: unknown anchor '<name>' referenced".
ParseResult Parse(std::string_view bytes);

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
