// The status intake on its own, fed body pieces as the parser would hand
// them over: when the value goes to the forwarder, and that the connection
// hears exactly one answer whatever follows.
#include "listener/intake.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fakes.h"
#include "logging/logger.h"
#include "support/log_capture.h"

namespace lumivane::listener {
namespace {

using detail::Intake;

// Records what the intake answers; the fake forwarder ends at once, so the
// answer arrives during the call that completed the value.
struct FakePort final : Intake::Port {
  std::vector<std::pair<Answer, std::string>> answers;
  Intake::Answered AnswerLater() override {
    return [this](Answer a, std::string failure) {
      answers.emplace_back(std::move(a), std::move(failure));
    };
  }
};

struct PieceCase {
  const char* name;
  std::vector<std::string> pieces;
  // The piece whose arrival completes the answer; pieces.size() for the end
  // of the body.
  std::size_t answeredBy;
  unsigned status;  // 0: the server's 200
  std::vector<bool> informed;
  std::string errorLine;  // empty: none expected

  friend void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }
};

class IntakePieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(IntakePieces, AnswersOnceWhenTheValueIsDecided) {
  const PieceCase& c = GetParam();
  testsupport::LogCapture cap;
  testing::FakePeers peers;
  const Deps deps = peers.deps();
  FakePort port;
  Intake intake(deps, port);
  for (std::size_t i = 0; i < c.pieces.size(); ++i) {
    intake.OnBody(c.pieces[i]);
    EXPECT_EQ(port.answers.size(), i >= c.answeredBy ? 1u : 0u) << "after piece " << i;
  }
  intake.OnBodyEnd();
  ASSERT_EQ(port.answers.size(), 1u);
  EXPECT_TRUE(intake.Dispatched());
  EXPECT_EQ(port.answers[0].first.status, c.status);
  EXPECT_EQ(port.answers[0].second, "");
  EXPECT_EQ(peers.Informed(), c.informed);
  EXPECT_EQ(peers.Touches(), static_cast<int>(c.informed.size()));
  if (!c.errorLine.empty()) {
    EXPECT_TRUE(cap.Has(logging::Level::Error, c.errorLine))
        << ::testing::PrintToString(cap.Messages());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, IntakePieces,
    ::testing::Values(
        PieceCase{"ValueEndsBeforeTheBody",
                  {"{\"Travel", "InformationSwitch\":tr", "ue}", " {\"TravelInformationSwitch\":"},
                  2,
                  0,
                  {true},
                  ""},
        PieceCase{"RejectedAsSoonAsItIsWrong", {"{\"a\":", "}", "{}"}, 1, 400, {}, ""},
        PieceCase{"CutShort",
                  {"{\"TravelInformationSwitch\":"},
                  1,
                  400,
                  {},
                  "Could not unmarshall message from muc_communicator unexpected EOF"},
        PieceCase{
            "NoBody", {}, 0, 400, {}, "Could not unmarshall message from muc_communicator EOF"}),
    [](const auto& info) { return info.param.name; });

TEST(IntakeFailure, FailureInTheForwarderComesBackAsText) {
  testing::FakePeers peers;
  peers.informHook = [](bool) { throw std::runtime_error("forwarder exploded"); };
  const Deps deps = peers.deps();
  FakePort port;
  Intake intake(deps, port);
  intake.OnBody("{}");
  intake.OnBodyEnd();
  ASSERT_EQ(port.answers.size(), 1u);
  EXPECT_EQ(port.answers[0].second, "forwarder exploded");
  EXPECT_EQ(peers.Touches(), 0);
}

}  // namespace
}  // namespace lumivane::listener
