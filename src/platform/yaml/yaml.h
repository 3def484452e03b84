// YAML text as a small tree of nodes, built from libyaml's event parser. Only
// the first document of a stream is read. What a scalar means is resolved
// apart (scalar.h), and typed decoding (decoder.h) works on this tree;
// nothing here knows what the document is for.
#pragma once

#include <cstddef>
#include <memory>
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

}  // namespace lumivane::platform::yaml
