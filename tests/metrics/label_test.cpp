// Label values as the exposition writes them: escaped as the text format requires, valid UTF-8.
#include "response/metrics-private.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Runs append_label_value on an empty buffer. The result is copied with its length before
// g_autoptr frees the GString on return.
std::string label_value(const char *text)
{
    g_autoptr(GString) out = g_string_new(nullptr);
    append_label_value(out, text);
    return std::string(out->str, out->len);
}

// Both strings end at their first NUL, so a row cannot hold a NUL byte.
struct label_case {
    const char *name;
    const char *text;
    const char *written;
};

// D-Bus delivers only valid UTF-8; the invalid rows are for a library or bus that would not.
const label_case label_cases[] = {
    {"plain text as it stands", "/media/video.h264", "/media/video.h264"},
    {"empty", "", ""},
    {"a double quote", "say \"hi\"", "say \\\"hi\\\""},
    {"a backslash", "C:\\media", "C:\\\\media"},
    {"a line feed", "one\ntwo", "one\\ntwo"},
    {"carriage return and tab as they stand", "a\rb\tc", "a\rb\tc"},
    {"valid UTF-8 as it stands", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5",
     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5"},
    {"an invalid byte becomes U+FFFD",
     "a\xFF"
     "b",
     "a\xEF\xBF\xBD"
     "b"},
    {"each invalid byte of a run becomes one U+FFFD", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"a cut sequence at the end", "x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"a lone continuation byte beside escapes", "\"\x80\\", "\\\"\xEF\xBF\xBD\\\\"},
    {"an encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
};

TEST(LabelValue, IsEscapedAndValidUtf8WhateverTheServicePublishes)
{
    for (const label_case &c : label_cases) {
        SCOPED_TRACE(c.name);
        const std::string written = label_value(c.text);
        // Each invalid byte counts by itself: "x\xE2\x82" becomes x and two U+FFFD of three bytes
        // each, seven bytes in all.
        EXPECT_EQ(written, c.written);
        // Checks the output on its own, so a mistake in a row's expected text cannot hide invalid
        // UTF-8.
        EXPECT_TRUE(g_utf8_validate(written.data(), static_cast<gssize>(written.size()), nullptr));
        // In the text format a line feed ends the sample, so a raw one would cut the label in two.
        EXPECT_EQ(written.find('\n'), std::string::npos);
    }
}

} // namespace
