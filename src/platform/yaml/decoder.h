// Typed decoding of a parsed YAML document onto records, member by member.
// Type problems are collected in document order while decoding goes on;
// problems with the document's structure (an alias inside its own anchor,
// excessive alias expansion, a bad merge value, a tag that the text does not
// fit) stop decoding at once and are the only error reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/yaml/scalar.h"
#include "platform/yaml/yaml.h"

namespace lumivane::platform::yaml {

class Decoder {
 public:
  // Alias expansion may visit this many nodes, plus kAliasVisitsPerNode for
  // every node of the document, before decoding gives up.
  static constexpr std::size_t kAliasVisitsFloor = 10'000;
  static constexpr std::size_t kAliasVisitsPerNode = 100;
  // Values nested deeper than this, counting alias hops, are refused: typed
  // decoding recurses once per level, and aliases can chain past the
  // parser's own nesting limit.
  static constexpr int kMaxDecodeDepth = 1'000;

  explicit Decoder(const Document& document);

  using Field = std::function<void(std::string_view key, const Node& value)>;

  // Scalar members. Each follows aliases; a null value sets the member to its
  // zero value (an optional becomes absent).
  // Text as written, whatever it looks like.
  void String(const Node& node, std::string& out);
  void String(const Node& node, std::optional<std::string>& out);
  // An unquoted integer or decimal counts nanoseconds (decimals cut toward
  // zero); any other text is read in the duration form.
  void Duration(const Node& node, std::chrono::nanoseconds& out);
  // An unquoted integer, or an unquoted decimal cut toward zero.
  void Int64(const Node& node, std::int64_t& out);
  void Int64(const Node& node, std::optional<std::int64_t>& out);

  // A mapping onto a record: `field` gets each key in document order, merge
  // keys expanded where they stand. Members not named keep their value, so a
  // record given twice is decoded twice onto the same object. `typeName`
  // names the record in type errors.
  template <typename T>
  void Record(const Node& node, std::string_view typeName, T& out, const Field& field) {
    record(
        node, typeName, [&out] { out = T{}; }, field);
  }

  // A sequence: `out` is replaced by one element per item, each decoded by
  // `element(item, T&)` onto a zero value.
  template <typename T, typename F>
  void List(const Node& node, std::string_view typeName, std::vector<T>& out, F&& element) {
    list(
        node, typeName, [&out] { out.clear(); },
        [&](const Node& item) {
          T value{};
          element(item, value);
          out.push_back(std::move(value));
        });
  }

  // True once a problem that stops decoding has been found.
  bool Failed() const { return !fatal_.empty(); }

  // Empty when decoding went well; otherwise the whole message: "yaml: <problem>",
  // or "yaml: unmarshal errors:" with one indented line per type problem.
  std::string Error() const;

 private:
  struct Frame;

  void visit(const Node& node, const std::function<void(const Node&)>& use);
  std::optional<Scalar> resolved(const Node& n, std::string_view typeName);
  void scalar(const Node& node, std::string_view typeName,
              const std::function<bool(const Node&, const Scalar&)>& assign);
  void record(const Node& node, std::string_view typeName, const std::function<void()>& reset,
              const Field& field);
  void list(const Node& node, std::string_view typeName, const std::function<void()>& reset,
            const std::function<void(const Node&)>& item);
  void fields(const Node& mapping, const Field& field);
  bool pushMerged(const Node& value, bool sequenceAllowed, std::vector<Frame>& stack);
  bool enterAlias(const Node& alias);
  void leaveAlias(const Node& alias);
  bool step();
  void typeError(const Node& node, const Scalar* scalar, std::string_view typeName);
  void notAContainer(const Node& node, std::string_view typeName,
                     const std::function<void()>& reset);
  void fail(std::string problem);

  std::size_t aliasBudget_;
  std::size_t aliasVisits_ = 0;
  int aliasDepth_ = 0;
  int depth_ = 0;
  std::unordered_set<const Node*> openAliases_;
  std::vector<std::string> typeErrors_;
  std::string fatal_;
};

}  // namespace lumivane::platform::yaml
