// chaos_net: the network between the parties of a chaos run, driven line by
// line on standard input by the driver (tools/chaos/chaos.py). It holds the
// fault-injecting proxies and, where the machine allows it, the name server
// the service asks. Each command gets one line of answer on standard output:
//
//   proxy NAME TARGET_PORT        a proxy to 127.0.0.1:TARGET_PORT -> "ok PORT"
//   fault NAME KIND [MS [BYTES]]  KIND: none delay trickle reset halfclose
//                                 blackhole refuse cutaftersend -> "ok"
//   cut NAME                      resets every connection of the proxy -> "ok"
//   dns ADDRESS                   a name server on ADDRESS:53 -> "ok" or "error ..."
//   answer NAME IPV4 | drop NAME  what the name server says of NAME -> "ok"
//
// End of input, SIGINT or SIGTERM ends it.
#include <signal.h>

#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "proxy.h"
#include "support/fake_dns.h"

namespace {

using lumivane::chaos::Fault;
using lumivane::chaos::FaultProxy;

std::optional<Fault::Kind> kindNamed(const std::string& name) {
  for (auto k : {Fault::Kind::None, Fault::Kind::Delay, Fault::Kind::Trickle, Fault::Kind::Reset,
                 Fault::Kind::HalfClose, Fault::Kind::Blackhole, Fault::Kind::Refuse,
                 Fault::Kind::CutAfterSend}) {
    if (name == lumivane::chaos::KindName(k)) return k;
  }
  return std::nullopt;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  lumivane::miniserve::Crew crew;
  std::map<std::string, std::unique_ptr<FaultProxy>> proxies;
  std::unique_ptr<lumivane::testsupport::FakeDnsServer> dns;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, name;
    in >> command >> name;
    std::string answer = "ok";
    try {
      if (command == "proxy") {
        int target = 0;
        in >> target;
        auto proxy = std::make_unique<FaultProxy>(crew, 0, target);
        proxy->Start();
        answer = "ok " + std::to_string(proxy->Port());
        proxies[name] = std::move(proxy);
      } else if ((command == "fault" || command == "cut") && proxies.count(name) == 0) {
        answer = "error no proxy " + name;
      } else if (command == "fault") {
        std::string kind;
        long ms = 0, bytes = 0;
        in >> kind >> ms >> bytes;
        const auto k = kindNamed(kind);
        if (!k) {
          answer = "error no fault " + kind;
        } else {
          proxies[name]->Set(
              Fault{*k, std::chrono::milliseconds(ms), static_cast<std::size_t>(bytes)});
        }
      } else if (command == "cut") {
        proxies[name]->CutAll();
      } else if (command == "dns") {
        dns = std::make_unique<lumivane::testsupport::FakeDnsServer>(name, 53);
      } else if ((command == "answer" || command == "drop") && !dns) {
        answer = "error no name server";
      } else if (command == "answer") {
        std::string address;
        in >> address;
        dns->Answer(name, address);
      } else if (command == "drop") {
        dns->Drop(name);
      } else {
        answer = "error unknown command: " + line;
      }
    } catch (const std::exception& e) {
      answer = std::string("error ") + e.what();
    }
    std::cout << answer << std::endl;
  }
  crew.Stop();
  return 0;
}
