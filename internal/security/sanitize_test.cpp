#include "internal/security/sanitize.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/json/utf8.hpp"

namespace quinda::security {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

class SanitizeTerminalTest : public ::testing::TestWithParam<Case> {};

TEST_P(SanitizeTerminalTest, Marks) {
  EXPECT_EQ(SanitizeTerminal(GetParam().in), GetParam().want);
}

const std::string ESC = "\xE2\x90\x9B";  // ␛
const std::string CR = "\xE2\x90\x8D";   // ␍
const std::string BAD = "\xEF\xBF\xBD";  // �

INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeTerminalTest,
    ::testing::Values(
        Case{"empty", "", ""},
        Case{"plain", "hello, wörld \xF0\x9F\x98\x80", "hello, wörld \xF0\x9F\x98\x80"},
        Case{"colour", "\x1B[31mred\x1B[0m", ESC + "red" + ESC},
        Case{"csi_unterminated", "a\x1B[12;3", "a" + ESC},
        Case{"osc_bel", "\x1B]0;title\aafter", ESC + "after"},
        Case{"osc_st", "\x1B]8;;http://x\x1B\\link", ESC + "link"},
        Case{"osc_unterminated", "x\x1B]0;never ends", "x" + ESC},
        Case{"other_escape", "\x1B(B", ESC + "(B"}, Case{"trailing_escape", "end\x1B", "end" + ESC},
        Case{"lone_cr", "one\rtwo", "one" + CR + "\ntwo"},
        Case{"crlf", "a\r\nb", "a" + CR + "\n\nb"},
        Case{"nul_and_bel", std::string("a\0b\ac", 5), "a" + BAD + "b" + BAD + "c"},
        Case{"tab_lf_del", "a\tb\nc\x7F", "a\tb\nc\x7F"},
        Case{"invalid_run",
             "a\xFF\xFE"
             "b",
             "a" + BAD + "b"},
        Case{"truncated_sequence", "a\xE2\x82", "a" + BAD}, Case{"surrogate", "\xED\xA0\x80", BAD},
        Case{"overlong", "\xC0\xAF", BAD}, Case{"valid_replacement_kept", BAD + "\xFF", BAD + BAD},
        Case{"bidi_isolate", "\xE2\x81\xA6", "\xE2\x9F\xA6U+2066\xE2\x9F\xA7"},
        Case{"bidi_override", "x\xE2\x80\xAEy", "x\xE2\x9F\xA6U+202E\xE2\x9F\xA7y"},
        Case{"arabic_mark", "\xD8\x9C", "\xE2\x9F\xA6U+061C\xE2\x9F\xA7"},
        Case{"zero_width_space_kept", "\xE2\x80\x8B", "\xE2\x80\x8B"},
        // C1 controls: U+009B is CSI and U+009D is OSC on terminals that honour
        // 8-bit controls, so the whole range is marked.
        Case{"c1_csi",
             "\xC2\x9B"
             "31mred",
             BAD + "31mred"},
        Case{"c1_osc",
             "\xC2\x9D"
             "0;t\a",
             BAD + "0;t" + BAD},
        Case{"c1_bounds", "\xC2\x80\xC2\x9F\xC2\xA0", BAD + BAD + "\xC2\xA0"},
        Case{"raw_c1_byte_is_invalid_utf8",
             "\x9B"
             "1m",
             BAD + "1m"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whoever passes text without looking at it when it holds none of the lead
// bytes (the JSON escaping for a terminal) must miss no character of the set,
// and the sanitiser marks every one of them.
TEST(BidiControls, EveryOneIsLedByALeadByteAndMarked) {
  int found = 0;
  for (char32_t c = 0x80; c < 0x110000; ++c) {
    if (!IsBidiControl(c)) continue;
    ++found;
    std::string utf8;
    json::utf8::Append(utf8, c);
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_NE(kBidiControlLeads.find(utf8[0]), std::string_view::npos);
    EXPECT_EQ(SanitizeTerminal(utf8).find(utf8), std::string::npos);
  }
  EXPECT_EQ(found, 12);  // U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069
}

}  // namespace
}  // namespace quinda::security
