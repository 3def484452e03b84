// The fuzz targets' own reading of UTF-8, written apart from the service's
// decoder so that a fault there cannot hide in the expected value: each
// well-formed character is kept, each byte that starts none becomes U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzoracle {

// `in` with every ill-formed byte replaced by U+FFFD (EF BF BD), one
// replacement per byte. A character is well-formed when its lead byte gives a
// length of two to four, that many continuation bytes follow, and the value
// they spell needs exactly that length, is no surrogate and is at most
// U+10FFFF.
inline std::string WithReplacements(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto lead = static_cast<std::uint8_t>(in[i]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
      length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07u;
    }
    bool wellFormed = length > 0 && i + length <= in.size();
    for (std::size_t k = 1; wellFormed && k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(in[i + k]);
      wellFormed = (next & 0xC0) == 0x80;
      value = (value << 6) | (next & 0x3Fu);
    }
    if (wellFormed && length > 1) {
      static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
      wellFormed =
          value >= kLeast[length] && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
    }
    if (wellFormed) {
      out.append(in.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace fuzzoracle
