// The intake of status messages, POST /: who may post one, the decoder
// that reads the body while it arrives, and the hand-off of the decoded
// value to the forwarder (processMessage), whose answer comes back later
// and from any thread. It is a body receiver like any other, so the
// connection only frames the bytes. Internal to the listener.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "listener/deps.h"
#include "listener/request_parser.h"
#include "listener/router.h"
#include "types/sensor_data.h"

namespace lumivane::listener::detail {

// True when `peer` may post status messages; a refusal is logged, as the
// sign of a stranger trying to flip the switch.
bool SenderAdmitted(const Deps& deps, const boost::asio::ip::address& peer);

class Intake final : public BodyReceiver {
 public:
  // Takes the answer, or the text of a failure that escaped the intake, back
  // to the connection. Called once, from any thread.
  using Answered = std::function<void(Answer answer, std::string failure)>;

  // The connection the intake answers through.
  class Port {
   public:
    // An Answered that keeps the connection alive until it has run.
    virtual Answered AnswerLater() = 0;

   protected:
    ~Port() = default;
  };

  // `deps` and `port` outlive the intake.
  Intake(const Deps& deps, Port& port);

  // The value is handed on as soon as it is complete; what follows it in
  // the body is ignored.
  void OnBody(std::string_view bytes) override;
  // The end of the body: the decoder sees the end of its input, and the
  // answer is given all the same.
  void OnBodyEnd() override;
  // The end of a body cut short by a closing connection: as OnBodyEnd, but
  // an incomplete value fails as cut short even when none of it came.
  void OnBodyCut();
  // The value went to processMessage; its answer is on the way.
  bool Dispatched() const { return dispatched_; }

 private:
  void dispatch();

  const Deps& deps_;
  Port& port_;
  std::unique_ptr<types::SensorDataDecoder> decoder_;
  bool dispatched_ = false;
};

}  // namespace lumivane::listener::detail
