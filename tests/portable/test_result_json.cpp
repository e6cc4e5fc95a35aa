// The JSON writer of the result record: escaping, nesting, a buffer that
// runs out. Needs nothing of the host (also runs in the Windows build).
#include "report/report.h"
#include "ui/pcui.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Wraps whatever `body` writes in one unnamed object, so a test that adds a single member "s" gets
// {"s":...} back. The overflow flag is read after the closing brace, so a brace that finds no room
// counts too. The text is taken by its length j.n, which keeps it independent of any terminator.
std::string format_one(const std::function<void(json_out*)>& body, size_t cap = 4096) {
    std::vector<char> buf(cap);
    json_out j;
    json_init(&j, buf.data(), buf.size());
    json_open(&j, nullptr, '{');
    body(&j);
    json_close(&j, '}');
    if (j.overflow) return "<overflow>";
    return std::string(buf.data(), j.n);
}

}  // namespace

TEST(ResultJson, StringsAreEscapedAndValidUtf8PassesUnchanged) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "/dev/ttyUSB0", "\"/dev/ttyUSB0\""},
        {"quote and backslash", "C:\\FW\\\"x\"", "\"C:\\\\FW\\\\\\\"x\\\"\""},
        {"control characters", std::string("a\nb\tc\x01", 6) + std::string(1, '\0'), "\"a\\u000ab\\u0009c\\u0001\\u0000\""},
        {"delete", "\x7f", "\"\\u007f\""},
        {"two-byte UTF-8", "K\xc3\xb6ln", "\"K\xc3\xb6ln\""},
        {"three-byte UTF-8", "\xe2\x88\x99", "\"\xe2\x88\x99\""},
        {"four-byte UTF-8", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"lone continuation byte", "a\x80z", "\"a\\u0080z\""},
        {"code page 437 byte", "\xf9", "\"\\u00f9\""},
        {"cut sequence at the end", "\xe2\x88", "\"\\u00e2\\u0088\""},
        {"overlong slash", "\xc0\xaf", "\"\\u00c0\\u00af\""},
        {"surrogate", "\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
    };
    for (const Case& c : cases) {
        // The length goes along with the pointer because one case ends in a NUL byte, which a C
        // string would lose.
        const std::string got = format_one([&](json_out* j) { json_bytes(j, "s", c.in.data(), c.in.size()); });
        EXPECT_EQ(got, "{\"s\":" + c.out + "}") << c.what;
    }
}

TEST(ResultJson, TextPastTheBufferIsAnOverflowNotACutRecord) {
    const std::string long_text(200, 'x');
    EXPECT_EQ(format_one([&](json_out* j) { json_text(j, "s", long_text.c_str()); }, 100), "<overflow>");
    // 208 is 6 characters of {"s":" before the text, 200 of text and 2 of "} behind it.
    EXPECT_EQ(format_one([&](json_out* j) { json_text(j, "s", long_text.c_str()); }, 300).size(), 208u);
}

// Booleans, and a value that is JSON already (the record inside the end
// event) put in as it stands.
TEST(ResultJson, BooleansAndJsonTextAsItStands) {
    const std::string got = format_one([](json_out* j) {
        json_bool(j, "yes", true);
        json_bool(j, "no", false);
        // 14 is the exact length of the raw text, braces included.
        json_raw(j, "record", "{\"a\":[1,null]}", 14);
        json_open(j, "tags", '{');
        json_close(j, '}');
    });
    EXPECT_EQ(got, "{\"yes\":true,\"no\":false,\"record\":{\"a\":[1,null]},\"tags\":{}}");
}
