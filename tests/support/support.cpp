/*
 * Supplies the tests' building blocks: polling with a deadline, scratch directories, child
 * processes with captured output, a scripted HTTP server and a raw socket client. Process sends
 * its child's output to files, which the readers load afresh on each call, so waiting for output
 * is polling through Eventually. The fake server records each request before its handler chooses
 * the reply, which lets a test observe a request that is still being held. On the client side,
 * HttpRequest opens a RawClient, sends one request, cuts one response out of the byte stream and
 * parses it.
 */
#include "support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// POSIX leaves this declaration to the program; Process starts from it when it builds the child's
// variables.
extern char** environ;

namespace lumivane::testsupport {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads what is available within `timeout`; 0 on close, -1 on time-out or error.
ssize_t readSome(int fd, std::string& into, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int r;
  // An interrupted poll starts again with the full timeout, so a signal can lengthen the wait.
  do {
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return -1;
  char buf[65536];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) into.append(buf, static_cast<std::size_t>(n));
  if (n < 0) return -1;
  return n;
}

// Reads up to the blank line or the end of the input. Lines without a colon are skipped, and
// blanks before the value are dropped: "Content-Length:  12\r" becomes the pair "Content-Length"
// and "12". Repeated names stay separate entries in their order of arrival.
void parseHeaderLines(std::istringstream& in,
                      std::vector<std::pair<std::string, std::string>>& headers) {
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    const auto start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? "" : value.substr(start);
    headers.emplace_back(line.substr(0, colon), value);
  }
}

// Returns a connected socket that the caller must close, or -1 with nothing left open. A
// bindAddress sets the source address the peer sees; its port stays 0, so the kernel picks one.
int connectTo(int port, const std::string& host, const std::string& bindAddress) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!bindAddress.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, bindAddress.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it runs at least once even with a zero timeout,
  // and once more after the last sleep. The time spent inside done() is not bounded here.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---------------------------------------------------------------- TempDir

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would land in the file system's root.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/lumivane-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in a zero
  // byte.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string full = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  return full;
}

std::string TempDir::Read(const std::string& name) const { return ReadFile(path_ + "/" + name); }

// A file that cannot be opened reads as empty, so callers can poll for content before the file
// exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts without overlap, as each search resumes behind the previous match: "aa" occurs twice in
// "aaaa", at 0 and 2. The text sought must not be empty, since the search would then never
// advance.
std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

// ---------------------------------------------------------------- Process

Process::Process(Options options) : dir_(std::make_unique<TempDir>()) {
  // Output goes to files rather than pipes, so a talkative child does not block on a full pipe and
  // its output stays readable after it exits.
  outPath_ = options.stdoutPath.empty() ? dir_->path() + "/stdout" : options.stdoutPath;
  errPath_ = options.stderrPath.empty() ? dir_->path() + "/stderr" : options.stderrPath;

  // Build the child's environment before forking.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into envStrings, which must therefore be complete before the first one is
  // taken and stay unchanged until execve.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : options.args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // O_CLOEXEC closes these descriptors in the child at execve; the copies dup2 makes on 1 and 2 do
  // not inherit the flag and survive.
  const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Another thread may hold the allocator's lock at this moment, and the child would inherit it
  // locked. Up to execve the child therefore makes only system-level calls and allocates nothing.
  pid_ = ::fork();
  if (pid_ == 0) {
    // A failed chdir and a failed execve both end in status 127, which Wait reports like an
    // ordinary exit code.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    if (options.closeStdout) {
      ::close(1);
    } else {
      ::dup2(out, 1);
    }
    ::dup2(err, 2);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // Start with default signal dispositions and an empty mask.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
}

Process::~Process() {
  // Once status_ is set the child has been reaped and its id may belong to another process, so it
  // must not be signalled. Otherwise the child is killed and then reaped, which leaves no zombie.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

// A child can be reaped only once, so the result is kept and later calls return it at once. A
// normal exit gives its code, 0 or more; death by a signal gives the negated number, so SIGKILL
// yields -9. On time-out the result is nullopt and the call may be repeated.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  Eventually(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return true;
      },
      timeout);
  return status_;
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string Process::Stdout() const { return ReadFile(outPath_); }
std::string Process::Stderr() const { return ReadFile(errPath_); }

// Each round rereads both files in full, so text written before the call counts too. A child that
// exits early does not shorten the wait.
bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  return Eventually(
      [&] {
        return Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos;
      },
      timeout);
}

std::string ServiceBinary() {
  const char* p = std::getenv("LUMIVANE_BINARY");
  return p ? p : "build/lumivane";
}

ReservedPort::ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // SO_REUSEADDR lets a listener that sets it too bind beside this socket,
  // which never listens; a socket without it is refused the port.
  const int one = 1;
  // The port is left at 0, which lets the kernel choose a free one; getsockname then tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The chain stops at the first failing call, and its errno is saved before close can change
    // it.
    const std::string why = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot reserve a port: " + why);
  }
  port_ = ntohs(addr.sin_port);
}

ReservedPort::~ReservedPort() { ::close(fd_); }

// ---------------------------------------------------------------- Latch

Latch::Latch() {
  // A pipe gives the latch a descriptor, which serve can hand to the crew's WaitFor.
  if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

Latch::~Latch() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void Latch::Open() {
  // One byte that nobody reads: the read end stays readable for good.
  while (::write(fds_[1], "o", 1) < 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------- FakeHttpServer

std::string ReceivedRequest::Header(const std::string& name) const {
  return miniserve::HeaderValue(headers, name);
}

FakeHttpServer::FakeHttpServer(int port, std::string bindAddress)
    // Roomy limits: a test may send what a simulator would refuse.
    : server_(crew_, miniserve::Limits{1 << 20, 64 << 20, 60s, 60s},
              [this](const miniserve::Request& request) { return serve(request); }) {
  std::string error;
  // Listening comes before Start, so a port that cannot be bound surfaces here as an exception
  // instead of later as failed requests.
  if (!server_.Listen(bindAddress, port, &error)) {
    throw std::runtime_error("fake server " + error);
  }
  server_.Start();
}

// Stopping in the destructor's body matters: the mutex, the handler and the request list still
// exist then, and serve may be using them.
FakeHttpServer::~FakeHttpServer() { crew_.Stop(); }

void FakeHttpServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::string FakeHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<ReceivedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeHttpServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The count is compared with the whole record, not with arrivals since the call, so requests
  // already recorded satisfy it at once.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

miniserve::Response FakeHttpServer::serve(const miniserve::Request& request) {
  ReceivedRequest req{request.method,  request.target, request.version,
                      request.headers, request.body,   request.peer};
  Handler handler;
  {
    // The request is recorded before the handler runs, and the handler is copied so that it can
    // run without the lock. A slow handler thus holds up neither other requests nor readers, and
    // it may itself call Requests or SetHandler.
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    handler = handler_;
  }
  cv_.notify_all();
  const Reply reply = handler ? handler(req) : Reply{};
  // The conditions below are tried from left to right, so a reply with both a latch and a delay
  // waits for the latch first and then for the full delay.
  miniserve::Response out;
  // A hanging peer holds the connection until the server stops; a stop
  // during a delay or while held at a closed latch ends the connection
  // unanswered.
  if (reply.closeWithoutAnswer || (reply.hang && crew_.WaitForStop(std::chrono::hours(24))) ||
      (reply.heldUntil && !crew_.WaitFor(reply.heldUntil->fd(), POLLIN, std::chrono::hours(24))) ||
      (reply.delay.count() > 0 && crew_.WaitForStop(reply.delay))) {
    out.answer = false;
    return out;
  }
  out.status = reply.status;
  out.reason = "Fake";
  out.headers = reply.headers;
  out.body = reply.body;
  out.close = reply.closeAfterAnswer;
  return out;
}

// ---------------------------------------------------------------- RawClient

RawClient::RawClient(int port, const std::string& host, const std::string& bindAddress)
    : fd_(connectTo(port, host, bindAddress)) {}

RawClient::~RawClient() { Close(); }

// Resetting the descriptor makes a second Close harmless, including the destructor's, and turns
// later sends and reads into quick failures.
void RawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawClient::Send(const std::string& bytes) {
  return fd_ >= 0 && miniserve::SendAll(fd_, bytes);
}

// Returns whatever has arrived, starting with bytes left over from earlier calls. A close, an
// error and the deadline all end it the same way, so the result does not tell which it was.
std::string RawClient::ReadUntilClose(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out = std::move(pending_);
  pending_.clear();
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (readSome(fd_, out, left) <= 0) break;
  }
  return out;
}

// Cuts exactly one response off the front of pending_ and leaves the rest for the next call, so
// several responses on one connection can be read in turn. On failure it returns an empty string
// but keeps the partial bytes.
std::string RawClient::ReadResponse(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (fd_ < 0 || left().count() <= 0 || readSome(fd_, pending_, left()) <= 0) return "";
  }
  // The extra 2 keeps the line end of the last header and leaves out the blank line. For "HTTP/1.1
  // 200 OK\r\nContent-Length: 2\r\n\r\nhi", end is 34, the head is 36 bytes and the whole response
  // 34 + 4 + 2 = 40.
  std::istringstream in(pending_.substr(0, end + 2));
  std::string statusLine;
  std::getline(in, statusLine);
  std::vector<std::pair<std::string, std::string>> headers;
  parseHeaderLines(in, headers);
  const std::string cl = miniserve::HeaderValue(headers, "Content-Length");
  // Without a Content-Length the body is taken as empty, so a chunked body or one ended by the
  // close is not collected here. A value that is not a number makes stoull throw.
  const std::size_t length = cl.empty() ? 0 : std::stoull(cl);
  while (pending_.size() < end + 4 + length) {
    if (left().count() <= 0 || readSome(fd_, pending_, left()) <= 0) return "";
  }
  std::string response = pending_.substr(0, end + 4 + length);
  pending_.erase(0, end + 4 + length);
  return response;
}

bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::string sink;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A reset counts as closed too, since a peer that closes with unread input may send one
    // instead of an orderly end.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    // Data that arrives while waiting is kept, so a later read still finds it.
    if (n > 0) pending_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::string ParsedResponse::Header(const std::string& name) const {
  return miniserve::HeaderValue(headers, name);
}

// Compares names without regard to case and ignores the value, so a header sent with an empty
// value still counts as present.
bool ParsedResponse::HasHeader(const std::string& name) const {
  const std::string want = lower(name);
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return lower(h.first) == want; });
}

// Only a missing blank line yields nullopt. The body is everything behind that line, without a
// check against Content-Length, and the reason phrase is not kept.
std::optional<ParsedResponse> ParseResponse(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  ParsedResponse r;
  std::istringstream in(raw.substr(0, end + 2));
  std::string statusLine;
  std::getline(in, statusLine);
  std::istringstream sl(statusLine);
  std::string version;
  sl >> version >> r.status;
  parseHeaderLines(in, r.headers);
  r.body = raw.substr(end + 4);
  return r;
}

std::optional<ParsedResponse> HttpRequest(
    int port, const std::string& method, const std::string& target, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers,
    const std::string& bindAddress) {
  RawClient client(port, "127.0.0.1", bindAddress);
  if (!client.connected()) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    if (lower(k) == "content-length") hasLength = true;
  }
  // A length given by the caller stands, even when it does not match the body. Otherwise POST and
  // PUT announce one even for an empty body ("Content-Length: 0"), while a GET without a body
  // sends none.
  if (!hasLength && (!body.empty() || method == "POST" || method == "PUT")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "Connection: close\r\n\r\n" + body;
  if (!client.Send(req)) return std::nullopt;
  // A refused connection, a failed send and 10 seconds without a complete response all come back
  // as nullopt, which StatusOf turns into 0.
  const std::string raw = client.ReadResponse(10s);
  if (raw.empty()) return std::nullopt;
  return ParseResponse(raw);
}

}  // namespace lumivane::testsupport
