// Any bytes a peer might answer with, through the client's reading of an
// answer's head, offered in the pieces a connection would deliver them in.
// Whatever the bytes and however they are cut, the reader settles on the
// same outcome, never takes more than it was given, and a settled head has
// a three-digit final status.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/response.h"

namespace {

using lumivane::platform::http::ResponseHead;

// Feeds `data` in pieces of `piece` bytes, keeping what was not taken in
// front of the next piece, as the client's buffer does.
ResponseHead read(std::string_view data, std::size_t piece, bool noBody, std::size_t& used) {
  ResponseHead head(noBody);
  used = 0;
  std::size_t offered = 0;
  while (head.state() == ResponseHead::State::NeedMore && offered < data.size()) {
    offered = std::min(data.size(), offered + piece);
    const std::string_view window = data.substr(used, offered - used);
    const std::size_t n = head.Feed(window);
    if (n > window.size()) std::abort();
    used += n;
  }
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool noBody = (data[0] & 1) != 0;
  const std::size_t piece = 1 + (data[0] >> 1);
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::size_t usedWhole = 0, usedPieces = 0;
  const ResponseHead whole = read(bytes, bytes.size() + 1, noBody, usedWhole);
  const ResponseHead pieces = read(bytes, piece, noBody, usedPieces);
  if (whole.state() != pieces.state()) std::abort();
  if (whole.state() == ResponseHead::State::Done) {
    if (usedWhole != usedPieces) std::abort();
    if (whole.status() != pieces.status() || whole.location() != pieces.location() ||
        whole.bodyFollows() != pieces.bodyFollows() || whole.keepAlive() != pieces.keepAlive()) {
      std::abort();
    }
    if (whole.status() < 100 || whole.status() > 999) std::abort();
    if (whole.status() < 200 && whole.status() != 101) std::abort();
  }
  return 0;
}
