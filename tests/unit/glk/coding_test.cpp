// UTF-8 on the terminal: encoding one character, decoding a typed line.
#include "glk_fixture.h"

using Coding = GlkTest;

// Each row writes one character and reads back just its bytes, which works because output() hands
// over only what was written since its last call.
TEST_F(Coding, EncodesEveryRange) {
    struct Case {
        glui32 ch;
        std::string bytes;
    };
    // The rows straddle points where the length grows, such as 0x7F to 0x80 and 0x7FF to 0x800.
    // 0xE9 is 00011 101001 in bits, which fills 110xxxxx 10xxxxxx as C3 A9. Surrogates and values
    // above 0x10FFFF have no UTF-8 form and come out as a question mark. The zero row needs the
    // counted constructor, as a plain literal would end at the zero byte.
    for (const Case &c : std::vector<Case>{{0x41, "A"},
                                           {0x00, std::string(1, '\0')},
                                           {0x7F, "\x7F"},
                                           {0x80, "\xC2\x80"},
                                           {0xE9, "\xC3\xA9"},
                                           {0x7FF, "\xDF\xBF"},
                                           {0x800, "\xE0\xA0\x80"},
                                           {0x20AC, "\xE2\x82\xAC"},
                                           {0xD7FF, "\xED\x9F\xBF"},
                                           {0xD800, "?"},
                                           {0xDBFF, "?"},
                                           {0xDC00, "?"},
                                           {0xDFFF, "?"},
                                           {0xE000, "\xEE\x80\x80"},
                                           {0xFFFF, "\xEF\xBF\xBF"},
                                           {0x1F600, "\xF0\x9F\x98\x80"},
                                           {0x10FFFF, "\xF4\x8F\xBF\xBF"},
                                           {0x110000, "?"},
                                           {0x1FFFFF, "?"},
                                           {0x200000, "?"},
                                           {0xFFFFFFFF, "?"}}) {
        SCOPED_TRACE(c.ch);
        utf8_put_char(c.ch, out_);
        EXPECT_EQ(output(), c.bytes);
    }
}

TEST_F(Coding, DecodesAndReportsBadSequences) {
    struct Case {
        std::string bytes;
        glui32 max;
        std::vector<glui32> chars;
        std::string message;
    };
    // Incomplete means the bytes ran out, malformed that a byte did not fit where it stood. Both
    // stop the decoding and keep the characters before, but a stray 0x80 is skipped and the A
    // after it still decodes. Literals are split before A because a hex escape would take it in as
    // one more digit.
    std::vector<Case> cases = {
        {"A\xC3\xA9", 8, {0x41, 0xE9}, ""},
        {"\xE2\x82\xAC\xF0\x9F\x98\x80", 8, {0x20AC, 0x1F600}, ""},
        {"\xC0\x80", 8, {0}, ""},  // overlong forms decode as they stand
        {"A\xC3", 8, {0x41}, "incomplete two-byte character"},
        {"\xC3" "A", 8, {}, "malformed two-byte character"},
        {"\xE2\x82", 8, {}, "incomplete three-byte character"},
        {"\xE2" "AB", 8, {}, "malformed three-byte character"},
        {"\xF0\x9F\x98", 8, {}, "incomplete four-byte character"},
        {"\xF0\x9F\x98" "A", 8, {}, "malformed four-byte character"},
        {"\xF8" "A", 8, {}, "malformed four-byte character"},
        {"\x80" "A", 8, {0x41}, "malformed character"},
        {"AB", 1, {0x41}, ""},
        {"", 8, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        glui32 out[8] = {};
        // The length is passed separately, so no terminator is needed; max must stay within the
        // eight places of out.
        glui32 n = utf8_decode(reinterpret_cast<const unsigned char *>(c.bytes.data()),
                               static_cast<glui32>(c.bytes.size()), out, c.max);
        EXPECT_EQ(std::vector<glui32>(out, out + n), c.chars);
        EXPECT_EQ(output(), c.message.empty() ? "" : error_line(c.message));
    }
}
