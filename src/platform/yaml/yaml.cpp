#include "platform/yaml/yaml.h"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <unordered_map>

namespace lumivane::platform::yaml {

namespace {

// libyaml's C objects, released on every way out.
struct ParserHandle {
  yaml_parser_t parser{};
  bool ready = false;
  ParserHandle() { ready = yaml_parser_initialize(&parser) != 0; }
  ~ParserHandle() {
    if (ready) yaml_parser_delete(&parser);
  }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

struct EventHandle {
  yaml_event_t event{};
  ~EventHandle() { yaml_event_delete(&event); }
};

std::string text(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

std::string syntaxError(const yaml_parser_t& p, std::string_view bytes) {
  if (p.problem == nullptr) return "yaml: unknown problem parsing YAML content";
  const std::string problem = p.problem;
  if (p.error == YAML_SCANNER_ERROR || p.error == YAML_PARSER_ERROR) {
    return fmt::format("yaml: line {}: {}", p.problem_mark.line + 1, problem);
  }
  // The reader reports a byte offset; in UTF-8 input it maps onto a line.
  if (p.error == YAML_READER_ERROR && p.encoding == YAML_UTF8_ENCODING &&
      p.problem_offset <= bytes.size()) {
    const auto line = std::count(bytes.begin(), bytes.begin() + p.problem_offset, '\n') + 1;
    return fmt::format("yaml: line {}: {}", line, problem);
  }
  return "yaml: " + problem;
}

}  // namespace

Node& Document::Add(NodeKind kind, int line) {
  nodes_.push_back(std::make_unique<Node>());
  Node& n = *nodes_.back();
  n.kind = kind;
  n.line = line;
  return n;
}

namespace {

// Builds the node tree from libyaml's events, one event at a time; the
// first document's end ends the parse.
class TreeBuilder {
 public:
  // Takes one event; returns the failure text, empty to go on.
  std::string Take(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_SCALAR_EVENT:
        scalar(e);
        return "";
      case YAML_SEQUENCE_START_EVENT:
        return openCollection(
            place(NodeKind::Sequence, e, e.data.sequence_start.anchor, e.data.sequence_start.tag));
      case YAML_MAPPING_START_EVENT:
        return openCollection(
            place(NodeKind::Mapping, e, e.data.mapping_start.anchor, e.data.mapping_start.tag));
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open_.empty()) open_.pop_back();
        return "";
      case YAML_ALIAS_EVENT:
        return alias(e);
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        // Later documents are not read at all.
        done_ = true;
        return "";
      default:
        return "";
    }
  }

  bool Done() const { return done_; }
  std::unique_ptr<Document> Release() { return std::move(doc_); }

 private:
  Node& place(NodeKind kind, const yaml_event_t& e, const yaml_char_t* anchor,
              const yaml_char_t* tag) {
    Node& n = doc_->Add(kind, static_cast<int>(e.start_mark.line) + 1);
    n.tag = text(tag);
    if (open_.empty()) {
      doc_->SetRoot(&n);
    } else {
      open_.back()->children.push_back(&n);
    }
    // Registered before the node's content, so an alias inside the node can
    // refer to the node itself; decoding detects that loop.
    if (anchor) anchors_[text(anchor)] = &n;
    return n;
  }

  void scalar(const yaml_event_t& e) {
    Node& n = place(NodeKind::Scalar, e, e.data.scalar.anchor, e.data.scalar.tag);
    n.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    n.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
  }

  std::string openCollection(Node& n) {
    open_.push_back(&n);
    if (open_.size() > static_cast<std::size_t>(kMaxDepth)) {
      return fmt::format("yaml: line {}: nesting deeper than {} levels", n.line, kMaxDepth);
    }
    return "";
  }

  std::string alias(const yaml_event_t& e) {
    const std::string name = text(e.data.alias.anchor);
    const auto it = anchors_.find(name);
    if (it == anchors_.end()) return fmt::format("yaml: unknown anchor '{}' referenced", name);
    Node& n = place(NodeKind::Alias, e, nullptr, nullptr);
    n.value = name;
    n.target = it->second;
    return "";
  }

  std::unique_ptr<Document> doc_ = std::make_unique<Document>();
  std::vector<Node*> open_;  // collections whose end has not been seen yet
  std::unordered_map<std::string, const Node*> anchors_;
  bool done_ = false;
};

}  // namespace

ParseResult Parse(std::string_view bytes) {
  ParserHandle handle;
  if (!handle.ready) return {nullptr, "yaml: unknown problem parsing YAML content"};
  yaml_parser_t& parser = handle.parser;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size());
  TreeBuilder builder;
  while (!builder.Done()) {
    EventHandle ev;
    if (!yaml_parser_parse(&parser, &ev.event)) return {nullptr, syntaxError(parser, bytes)};
    std::string error = builder.Take(ev.event);
    if (!error.empty()) return {nullptr, std::move(error)};
  }
  return {builder.Release(), ""};
}

}  // namespace lumivane::platform::yaml
