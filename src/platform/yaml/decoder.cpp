#include "platform/yaml/decoder.h"

#include <fmt/format.h>

#include "platform/text/utf8.h"
#include "platform/time/duration.h"

namespace lumivane::platform::yaml {

namespace {

constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

bool isMergeKey(const Node& key) {
  return key.kind == NodeKind::Scalar && key.value == "<<" &&
         ((key.plain && key.tag.empty()) || key.tag == kMergeTag);
}

// Values longer than ten characters are cut to seven and "..." in messages.
std::string shown(std::string_view value) {
  std::size_t chars = 0;
  std::size_t cut = 0;
  for (std::size_t i = 0; i < value.size(); ++chars) {
    if (chars == 7) cut = i;
    i += DecodeRune(value.substr(i)).size;
  }
  if (chars <= 10) return std::string(value);
  return std::string(value.substr(0, cut)) + "...";
}

}  // namespace

// A mapping whose keys are being walked (next counts up), or the sequence
// of a merge key whose items are being merged, last first (next counts down).
struct Decoder::Frame {
  const Node* node;
  std::size_t next;
  const Node* alias;  // the alias that led here; released when the frame ends
};

Decoder::Decoder(const Document& document)
    : aliasBudget_(kAliasVisitsFloor + kAliasVisitsPerNode * document.Size()) {}

std::string Decoder::Error() const {
  if (!fatal_.empty()) return "yaml: " + fatal_;
  if (typeErrors_.empty()) return "";
  std::string out = "yaml: unmarshal errors:";
  for (const auto& e : typeErrors_) out += "\n  " + e;
  return out;
}

void Decoder::fail(std::string problem) {
  if (fatal_.empty()) fatal_ = std::move(problem);
}

// One unit of work. Work done inside alias expansion is metered, so that a
// few anchors referring to each other cannot make decoding explode.
bool Decoder::step() {
  if (!fatal_.empty()) return false;
  if (aliasDepth_ > 0 && ++aliasVisits_ > aliasBudget_) {
    fail("document contains excessive aliasing");
    return false;
  }
  return true;
}

bool Decoder::enterAlias(const Node& alias) {
  if (!openAliases_.insert(&alias).second) {
    fail(fmt::format("anchor '{}' value contains itself", alias.value));
    return false;
  }
  ++aliasDepth_;
  return true;
}

void Decoder::leaveAlias(const Node& alias) {
  openAliases_.erase(&alias);
  --aliasDepth_;
}

void Decoder::visit(const Node& node, const std::function<void(const Node&)>& use) {
  if (!step()) return;
  if (node.kind == NodeKind::Alias) {
    if (!enterAlias(node)) return;
    visit(*node.target, use);
    leaveAlias(node);
    return;
  }
  if (depth_ >= kMaxDecodeDepth) {
    fail(fmt::format("line {}: values nest deeper than {} levels", node.line, kMaxDecodeDepth));
    return;
  }
  ++depth_;
  use(node);
  --depth_;
}

void Decoder::typeError(const Node& node, const Scalar* scalar, std::string_view typeName) {
  std::string tag;
  std::string value;
  if (node.kind == NodeKind::Scalar && scalar != nullptr) {
    tag = scalar->tag;
    value = fmt::format(" `{}`", shown(node.value));
  } else if (!node.tag.empty()) {
    tag = ShortTag(node.tag);
  } else {
    tag = node.kind == NodeKind::Sequence ? "!!seq" : "!!map";
  }
  typeErrors_.push_back(
      fmt::format("line {}: cannot unmarshal {}{} into {}", node.line, tag, value, typeName));
}

// The meaning of a value that must be a scalar; nullopt after reporting a
// collection as a type error, or a tag the text does not fit as the problem
// that stops decoding.
std::optional<Scalar> Decoder::resolved(const Node& n, std::string_view typeName) {
  if (n.kind != NodeKind::Scalar) {
    typeError(n, nullptr, typeName);
    return std::nullopt;
  }
  Scalar s = Resolve(n);
  if (!s.error.empty()) {
    fail(s.error);
    return std::nullopt;
  }
  return s;
}

void Decoder::scalar(const Node& node, std::string_view typeName,
                     const std::function<bool(const Node&, const Scalar&)>& assign) {
  visit(node, [&](const Node& n) {
    const auto s = resolved(n, typeName);
    if (s && !assign(n, *s)) typeError(n, &*s, typeName);
  });
}

void Decoder::String(const Node& node, std::string& out) {
  scalar(node, "string", [&](const Node& n, const Scalar& s) {
    out = s.kind == ScalarKind::Null ? std::string() : n.value;
    return true;
  });
}

void Decoder::String(const Node& node, std::optional<std::string>& out) {
  scalar(node, "string", [&](const Node& n, const Scalar& s) {
    if (s.kind == ScalarKind::Null) {
      out.reset();
    } else {
      out = n.value;
    }
    return true;
  });
}

void Decoder::Duration(const Node& node, std::chrono::nanoseconds& out) {
  scalar(node, "duration", [&](const Node& n, const Scalar& s) {
    std::optional<std::int64_t> count;
    if (s.kind == ScalarKind::String || s.kind == ScalarKind::Merge) {
      if (auto d = ParseDuration(n.value)) count = d->count();
    } else {
      count = WholeNumber(n, s);
    }
    if (!count) return false;
    out = std::chrono::nanoseconds{*count};
    return true;
  });
}

void Decoder::Int64(const Node& node, std::int64_t& out) {
  scalar(node, "int64", [&](const Node& n, const Scalar& s) {
    const auto v = WholeNumber(n, s);
    if (!v) return false;
    out = *v;
    return true;
  });
}

void Decoder::Int64(const Node& node, std::optional<std::int64_t>& out) {
  scalar(node, "int64", [&](const Node& n, const Scalar& s) {
    if (s.kind == ScalarKind::Null) {
      out.reset();
      return true;
    }
    const auto v = WholeNumber(n, s);
    if (!v) return false;
    out = *v;
    return true;
  });
}

// A scalar where a mapping or list belongs: null resets the member, anything
// else is a type error.
void Decoder::notAContainer(const Node& n, std::string_view typeName,
                            const std::function<void()>& reset) {
  const auto s = resolved(n, typeName);
  if (!s) return;
  if (s->kind == ScalarKind::Null) {
    reset();
  } else {
    typeError(n, &*s, typeName);
  }
}

void Decoder::record(const Node& node, std::string_view typeName,
                     const std::function<void()>& reset, const Field& field) {
  visit(node, [&](const Node& n) {
    if (n.kind == NodeKind::Mapping) {
      fields(n, field);
      return;
    }
    notAContainer(n, typeName, reset);
  });
}

void Decoder::list(const Node& node, std::string_view typeName, const std::function<void()>& reset,
                   const std::function<void(const Node&)>& item) {
  visit(node, [&](const Node& n) {
    if (n.kind == NodeKind::Sequence) {
      reset();
      for (const Node* child : n.children) {
        if (Failed()) return;
        item(*child);
      }
      return;
    }
    notAContainer(n, typeName, reset);
  });
}

// Merged mappings are walked with an explicit stack rather than recursion:
// a long chain of merges costs heap, never call stack.
void Decoder::fields(const Node& mapping, const Field& field) {
  std::vector<Frame> stack{{&mapping, 0, nullptr}};
  while (!stack.empty()) {
    if (Failed()) break;
    Frame& top = stack.back();
    const Node& n = *top.node;
    if (n.kind == NodeKind::Sequence) {
      if (top.next == 0) {
        stack.pop_back();
        continue;
      }
      const Node& item = *n.children[--top.next];
      if (!pushMerged(item, false, stack)) break;
      continue;
    }
    if (top.next >= n.children.size()) {
      if (top.alias) leaveAlias(*top.alias);
      stack.pop_back();
      continue;
    }
    const Node& key = *n.children[top.next];
    const Node& value = *n.children[top.next + 1];
    top.next += 2;
    if (isMergeKey(key)) {
      if (!step() || !pushMerged(value, true, stack)) break;
      continue;
    }
    // A sequence or mapping as a key names no member: like any key that
    // matches nothing, it is passed over without a word.
    std::optional<std::string> name;
    visit(key, [&](const Node& k) {
      if (k.kind != NodeKind::Scalar) return;
      name = Resolve(k).kind == ScalarKind::Null ? std::string() : k.value;
    });
    if (name && !Failed()) field(*name, value);
  }
  // Aliases still open when a problem stopped the walk.
  for (const Frame& f : stack) {
    if (f.alias) leaveAlias(*f.alias);
  }
}

bool Decoder::pushMerged(const Node& value, bool sequenceAllowed, std::vector<Frame>& stack) {
  if (!step()) return false;
  if (value.kind == NodeKind::Mapping) {
    stack.push_back({&value, 0, nullptr});
    return true;
  }
  if (value.kind == NodeKind::Alias && value.target->kind == NodeKind::Mapping) {
    if (!enterAlias(value)) return false;
    stack.push_back({value.target, 0, &value});
    return true;
  }
  if (sequenceAllowed && value.kind == NodeKind::Sequence) {
    stack.push_back({&value, value.children.size(), nullptr});
    return true;
  }
  fail("map merge requires map or sequence of maps as the value");
  return false;
}

}  // namespace lumivane::platform::yaml
