// Any bytes a peer might answer with, through the client's reading of an
// answer's head, offered in the pieces a connection would deliver them in.
// Whatever the bytes and however they are cut, a head that is read comes out
// the same, the reader never takes more than it was given, and a head has a
// three-digit final status.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/response.h"

namespace {

using lumivane::platform::http::ResponseHead;

// What a read settled on.
struct Outcome {
  ResponseHead::State state;
  int status;
  std::string location;
  bool bodyFollows, keepAlive;
  std::size_t used;
  bool operator==(const Outcome&) const = default;
};

// Feeds `data` in pieces of `piece` bytes, keeping what was not taken in
// front of the next piece, as the client's buffer does.
Outcome read(std::string_view data, std::size_t piece, bool noBody) {
  ResponseHead head(noBody);
  std::size_t used = 0;
  std::size_t offered = 0;
  while (head.Now() == ResponseHead::State::NeedMore && offered < data.size()) {
    offered = std::min(data.size(), offered + piece);
    const std::string_view window = data.substr(used, offered - used);
    const std::size_t n = head.Feed(window);
    if (n > window.size()) std::abort();
    used += n;
  }
  if (head.Now() != ResponseHead::State::Done) return Outcome{head.Now(), 0, "", false, false, 0};
  return Outcome{head.Now(),         head.Status(),    head.Location(),
                 head.BodyFollows(), head.KeepAlive(), used};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool noBody = (data[0] & 1) != 0;
  const std::size_t piece = 1 + (data[0] >> 1);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Outcome whole = read(bytes, bytes.size() + 1, noBody);
  const Outcome pieces = read(bytes, piece, noBody);
  // Garbage may be refused sooner or later depending on the cut, but a
  // head that is read is read the same way however it arrives.
  const bool wholeDone = whole.state == ResponseHead::State::Done;
  const bool piecesDone = pieces.state == ResponseHead::State::Done;
  if ((wholeDone || piecesDone) && !(whole == pieces)) std::abort();
  if (whole.state == ResponseHead::State::Done) {
    if (whole.status < 100 || whole.status > 999) std::abort();
    if (whole.status < 200 && whole.status != 101) std::abort();
  }
  return 0;
}
