// The request router: picks a route by method and exact path, and otherwise
// builds the answer itself (redirects to the trailing-slash or cleaned,
// case-insensitive form of a route, 405 with the allowed methods, OPTIONS
// answers, 404). It knows nothing of sockets, so it can be tested and fuzzed
// on plain strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivane::listener {

// A whole answer as a handler or the router leaves it. Status 0 means 200;
// the server adds Content-Length, Date and Connection.
struct Answer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of header `name` (exact name), or nullptr.
  const std::string* Header(std::string_view name) const;
};

// A request target split for routing.
struct Target {
  std::string prefix;  // "scheme://authority" of an absolute-form target, else empty
  std::string path;    // percent-decoded; "*" for the asterisk form
  std::string query;   // as received, without the "?"
};

// Splits and percent-decodes a request target; nullopt when it is neither
// "*", an absolute path nor an absolute URL, or holds a malformed escape.
std::optional<Target> ParseTarget(std::string_view target);

// Lexical path cleaning in one pass: a leading "/" is ensured, runs of
// slashes collapse, "." elements go, ".." removes the element before it
// (alone at the root), and a trailing slash (or a final ".") is kept unless
// the result is "/". Cleaning a cleaned path changes nothing.
std::string CleanPath(std::string_view path);

// The body of the error answers: the text and a line feed, as plain text
// that browsers must not sniff.
Answer ErrorAnswer(unsigned status, std::string_view text);

class Router {
 public:
  // Registers `path` (ASCII) for `method`; returns the route's number.
  // The table is complete before the first Route call and then only read.
  int Add(std::string method, std::string path);

  struct Result {
    enum class Kind { Handler, Answer, BadTarget } kind = Kind::Answer;
    int route = -1;  // Kind::Handler: the route's number
    Answer answer;   // Kind::Answer
  };
  Result Route(std::string_view method, std::string_view target) const;

 private:
  struct Entry {
    std::string method;
    std::string path;
  };
  const Entry* find(std::string_view method, std::string_view path) const;
  const Entry* findFolded(std::string_view method, std::string_view path) const;
  bool hasMethod(std::string_view method) const;
  std::string allowFor(std::string_view method, std::string_view path) const;
  std::string allowAll() const;

  std::vector<Entry> routes_;
};

}  // namespace lumivane::listener
