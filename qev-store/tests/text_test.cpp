#include "store/text.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Text, Utf8Validity) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},                  // U+00E9
      {"\xe2\x82\xac", true},              // U+20AC
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {std::string("a\0b", 3), true},
      {"\xc0\xaf", false},                 // overlong "/"
      {"\xe0\x80\xaf", false},             // overlong, three bytes
      {"\xed\xa0\x80", false},             // surrogate U+D800
      {"\xf4\x90\x80\x80", false},         // above U+10FFFF
      {"\xc3", false},                     // truncated
      {"\xe2\x82", false},
      {"\x80", false},                     // lone continuation
      {"\xff", false},
  };
  for (const auto& [s, ok] : cases) {
    SCOPED_TRACE(testing::PrintToString(s));
    EXPECT_EQ(qev::text::is_utf8(s), ok);
  }
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // U+00A0, U+3000
      {"\xe2\x80\x8ax\xe2\x80\xa8", "x"},  // U+200A, U+2028
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // U+200B is not white space
      {"\xc3\xa9 ", "\xc3\xa9"},
      {"x\xc2", "x\xc2"},                  // ill-formed input is left alone, not overrun
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(qev::text::trim(in), out);
  }
}
