#include "platform/text/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lumivane::platform {
namespace {

// Only the 52 ASCII letters change; UTF-8 bytes and the neighbours of the
// letter ranges ('@', '[', '`', '{') stay.
TEST(AsciiTest, ChangesOnlyAsciiLetters) {
  const std::string_view text = "@AZ[`az{ \xC3\xA9\xC3\x89\xFF 09";
  EXPECT_EQ(AsciiLower(text), "@az[`az{ \xC3\xA9\xC3\x89\xFF 09");
  EXPECT_EQ(AsciiUpper(text), "@AZ[`AZ{ \xC3\xA9\xC3\x89\xFF 09");
}

TEST(AsciiTest, EqualAsciiCase) {
  EXPECT_TRUE(EqualAsciiCase("TrUe", "true"));
  EXPECT_TRUE(EqualAsciiCase("", ""));
  EXPECT_FALSE(EqualAsciiCase("true", "tru"));
  EXPECT_FALSE(EqualAsciiCase("@", "`"));  // one apart, as 'A' and 'a' are 32 apart
  EXPECT_FALSE(EqualAsciiCase("\xC3\xA9", "\xC3\x89"));
}

TEST(AsciiTest, TrimBlanksCutsSpacesAndTabsAtTheEnds) {
  EXPECT_EQ(TrimBlanks(" \t chunked \t"), "chunked");
  EXPECT_EQ(TrimBlanks("a b"), "a b");
  EXPECT_EQ(TrimBlanks(" \t "), "");
  EXPECT_EQ(TrimBlanks("\nx\r"), "\nx\r");  // line ends are not blanks here
}

}  // namespace
}  // namespace lumivane::platform
