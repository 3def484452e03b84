/*
 * Matches a method and raw target against the table of routes and yields a route index, a finished
 * answer or a bad target. Route splits and decodes the target with ParseTarget, then tries an
 * exact match, a redirect to a route that differs by a trailing slash, and one to a route that
 * differs by case or untidy segments. What is left becomes an Allow answer to OPTIONS, a 405 or a
 * 404. The order of Add calls matters: the first entry that fits wins, and its position is the
 * number Add returned.
 */
#include "listener/router.h"

#include <algorithm>
#include <cassert>

#include "platform/text/case.h"
#include "platform/text/hex.h"

namespace lumivane::listener {

namespace {

// Gives nullopt for a '%' without two hex digits after it: "%4" ends too soon, since 0 + 2 >= 2,
// while "%41" gives 4 * 16 + 1 = 65, an 'A'.
std::optional<std::string> percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    const int hi = platform::HexValue(in[i + 1]);
    const int lo = platform::HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// A Location value must be plain ASCII on the wire; anything else travels
// as %XX.
void appendEncoded(std::string& out, std::string_view s) {
  // An existing '%' passes unchanged, so the escapes of a copied query are not encoded twice; a
  // space becomes %20, and a line break cannot end the header early.
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7F) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      platform::AppendHex(out, c, 2, platform::HexCase::Upper);
    }
  }
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Answer redirect(const Target& target, const std::string& newPath, bool get) {
  std::string location = target.prefix;
  location += newPath;
  if (!target.query.empty()) {
    location.push_back('?');
    location += target.query;
  }
  std::string encoded;
  appendEncoded(encoded, location);
  Answer a;
  // A 307 has the client repeat the method and body at the new place, where a 301 may turn a POST
  // into a GET.
  a.status = get ? 301 : 307;
  if (get) {
    a.body = "<a href=\"" + htmlEscape(encoded) + "\">Moved Permanently</a>.\n\n";
    a.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  }
  a.headers.emplace_back("Location", std::move(encoded));
  return a;
}

}  // namespace

// Names compare exactly, case included, and the first match counts; the pointer holds until
// `headers` changes.
const std::string* Answer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::optional<Target> ParseTarget(std::string_view target) {
  Target t;
  std::string_view rest = target;
  if (target == "*") {
    t.path = "*";
    return t;
  }
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    std::size_t k = 0;
    while (k < target.size() && isSchemeChar(target[k], k == 0)) ++k;
    if (k == 0 || target.substr(k, 3) != "://") return std::nullopt;
    const std::size_t authorityEnd = target.find_first_of("/?", k + 3);
    t.prefix = std::string(target.substr(0, authorityEnd));
    rest =
        authorityEnd == std::string_view::npos ? std::string_view{} : target.substr(authorityEnd);
  }
  const std::size_t q = rest.find('?');
  if (q != std::string_view::npos) t.query = std::string(rest.substr(q + 1));
  auto path = percentDecode(rest.substr(0, q));
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

// Works on the elements between slashes: in "/a//b/../c/." the empty one is skipped, ".." removes
// b and the final "." asks for a trailing slash, giving "/a/c/". A ".." with nothing before it is
// ignored.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> elements;
  bool trailing = !path.empty() && path.back() == '/';
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view element = path.substr(i, end - i);
    const bool last = end == path.size();
    if (element == ".") {
      if (last) trailing = true;
    } else if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty()) {
      elements.push_back(element);
    }
    i = end + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (const auto e : elements) {
    out.push_back('/');
    out.append(e);
  }
  // Covers an empty path and one such as "/a/..", whose elements cancel out.
  if (out.empty()) return "/";
  if (trailing) out.push_back('/');
  return out;
}

Answer ErrorAnswer(unsigned status, std::string_view text) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  a.headers.emplace_back("X-Content-Type-Options", "nosniff");
  a.body.assign(text);
  a.body.push_back('\n');
  return a;
}

// Returns the index that Route reports in Result::route. The ASCII check is an assert, so it is
// gone when NDEBUG is defined.
int Router::Add(std::string method, std::string path) {
  assert(std::all_of(path.begin(), path.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  routes_.push_back({std::move(method), std::move(path)});
  return static_cast<int>(routes_.size()) - 1;
}

const Router::Entry* Router::find(std::string_view method, std::string_view path) const {
  for (const auto& e : routes_) {
    if (e.method == method && e.path == path) return &e;
  }
  return nullptr;
}

const Router::Entry* Router::findFolded(std::string_view method, std::string_view path) const {
  // One trailing slash more or less than the route still counts.
  std::string_view withoutSlash = path;
  if (withoutSlash.size() > 1 && withoutSlash.back() == '/') withoutSlash.remove_suffix(1);
  for (const auto& e : routes_) {
    if (e.method != method) continue;
    if (platform::EqualByCaseMapping(path, e.path)) return &e;
    std::string_view route = e.path;
    if (route.size() > 1 && route.back() == '/') route.remove_suffix(1);
    if (platform::EqualByCaseMapping(withoutSlash, route)) return &e;
  }
  return nullptr;
}

bool Router::hasMethod(std::string_view method) const {
  return std::any_of(routes_.begin(), routes_.end(),
                     [&](const Entry& e) { return e.method == method; });
}

namespace {
std::string joinAllow(std::vector<std::string_view> methods) {
  if (methods.empty()) return {};
  methods.emplace_back("OPTIONS");
  // Sorted first because unique drops only neighbouring duplicates: POST, GET, GET becomes "GET,
  // OPTIONS, POST".
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string out;
  for (const auto m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}
}  // namespace

std::string Router::allowFor(std::string_view method, std::string_view path) const {
  std::vector<std::string_view> methods;
  for (const auto& e : routes_) {
    if (e.path == path && e.method != method && e.method != "OPTIONS") methods.push_back(e.method);
  }
  return joinAllow(std::move(methods));
}

std::string Router::allowAll() const {
  std::vector<std::string_view> methods;
  for (const auto& e : routes_) methods.push_back(e.method);
  return joinAllow(std::move(methods));
}

Router::Result Router::Route(std::string_view method, std::string_view rawTarget) const {
  Result r;
  auto target = ParseTarget(rawTarget);
  if (!target) {
    r.kind = Result::Kind::BadTarget;
    return r;
  }
  const std::string& path = target->path;
  if (const Entry* e = find(method, path)) {
    r.kind = Result::Kind::Handler;
    r.route = static_cast<int>(e - routes_.data());
    return r;
  }

  // A method no route uses gets no redirect. The root is left out, as its slash variant would be
  // "//".
  if (hasMethod(method) && path != "/") {
    const bool get = method == "GET";
    const std::string candidate =
        (path.size() > 1 && path.back() == '/') ? path.substr(0, path.size() - 1) : path + "/";
    if (const Entry* e = find(method, candidate)) {
      r.answer = redirect(*target, e->path, get);
      return r;
    }
    // With a route "/livez", "//Livez/" cleans to "/Livez/" and still matches; the redirect
    // carries the route's own spelling.
    if (const Entry* e = findFolded(method, CleanPath(path))) {
      r.answer = redirect(*target, e->path, get);
      return r;
    }
  }

  // Decide answers OPTIONS * itself, so a "*" it passes on has another method and gets a 405
  // listing the methods of all routes. An empty list means that no other method has this path, and
  // leads to the 404.
  const std::string allow = rawTarget == "*" ? allowAll() : allowFor(method, path);
  if (method == "OPTIONS") {
    if (!allow.empty()) {
      r.answer.status = 200;
      r.answer.headers.emplace_back("Allow", allow);
      return r;
    }
  } else if (!allow.empty()) {
    r.answer = ErrorAnswer(405, "Method Not Allowed");
    r.answer.headers.insert(r.answer.headers.begin(), {"Allow", allow});
    return r;
  }
  r.answer = ErrorAnswer(404, "404 page not found");
  return r;
}

}  // namespace lumivane::listener
