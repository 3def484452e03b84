// A stand-in for the service manager's notification socket: a datagram
// socket bound to a file in a scratch directory or to a name in the abstract
// namespace, which records each message with the sender's process id (the
// manager tells the main process apart by it). Point NOTIFY_SOCKET at
// Address() for the code under test, in-process or in a child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace lumivane::testsupport {

class FakeNotifySocket {
 public:
  enum class Form { Path, Abstract };

  explicit FakeNotifySocket(Form form = Form::Path);
  ~FakeNotifySocket();
  FakeNotifySocket(const FakeNotifySocket&) = delete;
  FakeNotifySocket& operator=(const FakeNotifySocket&) = delete;

  // The value of NOTIFY_SOCKET that reaches this socket ("@name" when abstract).
  const std::string& Address() const { return address_; }

  struct Message {
    std::string text;
    pid_t pid = 0;  // the sender's, from the kernel's credentials
  };
  // The next message, or nullopt when none arrives within `timeout`.
  std::optional<Message> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(1));
  // The same, passing over STATUS= lines: the next change of state
  // (READY=1, WATCHDOG=1, STOPPING=1, ...).
  std::optional<Message> ReceiveState(std::chrono::milliseconds timeout = std::chrono::seconds(1));
  // True when no message is waiting.
  bool Quiet();

 private:
  int fd_ = -1;
  std::filesystem::path dir_;
  std::string address_;
};

}  // namespace lumivane::testsupport
