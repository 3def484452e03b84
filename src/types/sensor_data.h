// The status message that the publisher posts, and its decoder. The decoder
// reads exactly one JSON value from a body that arrives in pieces, keeping
// nothing of the strings it ignores, so memory stays small whatever the body.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace lumivane::types {

struct SensorData {
  std::string ExternalDisplayText;
  bool TravelInformationSwitch = false;
};

class SensorDataDecoder {
 public:
  // Containers may nest this deep; one level more rejects the body.
  static constexpr std::size_t kMaxDepth = 10000;
  // ExternalDisplayText is read but not used: only this much of it is kept,
  // so a huge text cannot grow the decoder.
  static constexpr std::size_t kDisplayTextLimit = 64 * 1024;

  SensorDataDecoder();
  ~SensorDataDecoder();
  SensorDataDecoder(const SensorDataDecoder&) = delete;
  SensorDataDecoder& operator=(const SensorDataDecoder&) = delete;

  // Feeds the next piece of the body. Returns the bytes consumed; once Done()
  // the rest of the body is to be ignored.
  std::size_t Feed(std::string_view chunk);
  // Marks the end of the body.
  void Finish();
  // Marks the end of a body that its connection cut short: a value not
  // complete by then fails as cut short ("unexpected EOF"), even when no
  // byte of it came, for the body was not an empty one.
  void Cut();
  // True once the first value has been read completely or decoding failed.
  bool Done() const;
  // True when the body was not an acceptable status message.
  bool Failed() const;
  // The error text ("EOF", "unexpected EOF", ...); empty unless Failed().
  const std::string& Error() const;
  // The decoded message; meaningful when Done() && !Failed().
  const SensorData& Result() const;
  // For tests: bytes of string data the decoder holds on to (key and text
  // buffers); it stays bounded whatever the size of the strings in the body.
  std::size_t RetainedBytesForTest() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumivane::types
