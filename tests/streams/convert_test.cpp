// Converting one property value by its table row, without a bus.
#include "streams/collector-private.h"
#include "streams/loggable_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace
{

using json_ptr = std::unique_ptr<json_t, decltype(&json_decref)>;

// Checks how one GVariant becomes a member of a stream's JSON object, and how text is made fit for
// a log line. The table cases name a row of stream_properties and give the value as GVariant text;
// converted() parses it, runs convert_property and returns the whole object as text, so a case
// shows both what was stored and that nothing else was. Two tests build rows of their own instead.
// The last ones convert nothing: they pass null arguments to kr_dbus_get_stream_properties and
// compare loggable_text's results byte for byte.
const stream_property &row_named(const char *name)
{
    for (int i = 0; i < stream_property_count; i++)
        if (g_str_equal(stream_properties[i].name, name))
            return stream_properties[i];
    // This only records the failure and execution goes on, so row 0 is returned to give the
    // reference something to refer to.
    ADD_FAILURE() << "no row " << name;
    return stream_properties[0];
}

// The stream object after converting `value_text` (GVariant text) for the row `name`.
std::string converted(const char *name, const char *value_text, property_outcome *outcome)
{
    json_ptr stream(json_object(), json_decref);
    g_autoptr(GVariant) value = g_variant_parse(nullptr, value_text, nullptr, nullptr, nullptr);
    EXPECT_NE(value, nullptr) << value_text;
    *outcome = convert_property(stream.get(), row_named(name), value);
    // Compact output has no spaces and the members keep their insertion order, so the case {'b':
    // '2', 'a': '1'} expects b first. json_dumps allocates the text with malloc, hence free.
    std::unique_ptr<char, decltype(&free)> text(json_dumps(stream.get(), JSON_COMPACT), free);
    return text.get();
}

struct convert_case {
    const char *row;
    const char *value;
    const char *json; // the stream object afterwards
    property_outcome outcome;
};

// The type prefixes matter: a bare 5004 would parse as int32, and an empty {} has no type to infer
// without @a{ss}. 4294967295 is the largest uint32 and would come out negative if it passed
// through a signed 32-bit integer.
const convert_case convert_cases[] = {
    {"destination_address", "'192.0.2.1'", R"({"destination_address":"192.0.2.1"})",
     property_outcome::stored},
    {"destination_port", "uint32 5004", R"({"destination_port":5004})", property_outcome::stored},
    {"source_port", "uint32 4294967295", R"({"source_port":4294967295})", property_outcome::stored},
    {"encrypted", "true", R"({"encrypted":true})", property_outcome::stored},
    {"multicast", "false", R"({"multicast":false})", property_outcome::stored},
    {"options", "@a{ss} {}", R"({"options":{}})", property_outcome::stored},
    {"options", "{'b': '2', 'a': '1'}", R"({"options":{"b":"2","a":"1"}})",
     property_outcome::stored},
    {"user_agent", "''", R"({"user_agent":""})", property_outcome::stored},
    // Values of another D-Bus type are left out rather than read as 0, FALSE or NULL.
    {"destination_port", "'5000'", "{}", property_outcome::left_out},
    {"destination_port", "uint16 5000", "{}", property_outcome::left_out},
    {"destination_port", "int32 -1", "{}", property_outcome::left_out},
    {"encrypted", "uint32 1", "{}", property_outcome::left_out},
    {"path", "objectpath '/a'", "{}", property_outcome::left_out},
    {"path", "<'boxed'>", "{}", property_outcome::left_out},
    {"options", "{'a': <'1'>}", "{}", property_outcome::left_out},
    {"options", "['a', 'b']", "{}", property_outcome::left_out},
    {"options", "@a{su} {'a': 1}", "{}", property_outcome::left_out},
};

TEST(ConvertProperty, StoresValuesOfTheRowsTypeAndLeavesOutOthers)
{
    for (const convert_case &c : convert_cases) {
        SCOPED_TRACE(std::string(c.row) + " = " + c.value);
        property_outcome outcome{};
        // This must stay ahead of the next check, because converted() is what fills `outcome`.
        EXPECT_EQ(converted(c.row, c.value, &outcome), c.json);
        EXPECT_EQ(outcome, c.outcome);
    }
}

TEST(ConvertProperty, LeavesOutARowOfAnUnsupportedType)
{
    const stream_property row = {"level", G_TYPE_DOUBLE, nullptr, nullptr, nullptr};
    json_ptr stream(json_object(), json_decref);
    // g_variant_new_double returns a floating reference; sinking it gives this scope a reference
    // of its own for g_autoptr to drop.
    g_autoptr(GVariant) value = g_variant_ref_sink(g_variant_new_double(1.5));
    EXPECT_EQ(convert_property(stream.get(), row, value), property_outcome::left_out);
    EXPECT_EQ(json_object_size(stream.get()), 0u);
}

// Returning FALSE, here for 0 alone, makes convert_property answer `rejected`.
gboolean refuse_zero(guint32 value)
{
    return value != 0;
}
gboolean refuse_x(const char *text)
{
    return g_strcmp0(text, "x") != 0;
}
// The result is newly allocated, so whoever calls the normaliser has to free it.
gchar *shout(const char *text)
{
    return g_ascii_strup(text, -1);
}

// The order shows in "x": refuse_x turns it down as it stands, but had shout run first, the check
// would have seen "X" and let it pass. "audio" passes the check and is then stored as "AUDIO".
TEST(ConvertProperty, CallsTheRowsCheckBeforeItsNormaliser)
{
    const stream_property number_row = {"id", G_TYPE_UINT, nullptr, refuse_zero, nullptr};
    const stream_property text_row = {"media", G_TYPE_STRING, refuse_x, nullptr, shout};
    json_ptr stream(json_object(), json_decref);
    g_autoptr(GVariant) zero = g_variant_ref_sink(g_variant_new_uint32(0));
    g_autoptr(GVariant) x = g_variant_ref_sink(g_variant_new_string("x"));
    g_autoptr(GVariant) audio = g_variant_ref_sink(g_variant_new_string("audio"));
    EXPECT_EQ(convert_property(stream.get(), number_row, zero), property_outcome::rejected);
    EXPECT_EQ(convert_property(stream.get(), text_row, x), property_outcome::rejected);
    EXPECT_EQ(convert_property(stream.get(), text_row, audio), property_outcome::stored);
    EXPECT_STREQ(json_string_value(json_object_get(stream.get(), "media")), "AUDIO");
    // Only "media" is there: neither the refused 0 nor the refused "x" left a member behind.
    EXPECT_EQ(json_object_size(stream.get()), 1u);
}

TEST(StreamObjects, RefuseANullNameOrPathWithACriticalWarning)
{
    // An expectation must be registered before the call that logs, and the pattern names the
    // failed condition, so each call has to stop at its own argument.
    g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL,
                          "*kr_dbus_get_stream_properties*dbus_name != NULL*");
    EXPECT_EQ(kr_dbus_get_stream_properties(nullptr, "/a", nullptr), nullptr);
    g_test_expect_message(nullptr, G_LOG_LEVEL_CRITICAL,
                          "*kr_dbus_get_stream_properties*sp_dbus_object != NULL*");
    EXPECT_EQ(kr_dbus_get_stream_properties("a.b", nullptr, nullptr), nullptr);
    // Fails the run if an expected warning never came; the null results alone would not show that.
    g_test_assert_expected_messages();
}

// Service text in a log line: one line, no control bytes, at most 256 bytes before the "...".
TEST(LoggableText, EscapesControlBytesAndCutsLongTextAtACharacterBoundary)
{
    // 255 bytes leave room for one more under the limit of 256. Both "é" in UTF-8 and the escape
    // \n take two bytes, so either would end at 257 and is dropped whole. The limit thus counts
    // bytes after escaping.
    const std::string a255(255, 'a');
    struct loggable_case {
        const char *name;
        std::string text;
        std::string logged;
    };
    const loggable_case cases[] = {
        {"ordinary words stay", "PLAYING video/x-h264 /média/1", "PLAYING video/x-h264 /média/1"},
        {"a newline and a forged entry", "PLAYING\n<3> forged", "PLAYING\\n<3> forged"},
        {"CR, tab and backslash", "a\rb\tc\\d", "a\\rb\\tc\\\\d"},
        {"other control bytes and DEL", "\x01\x1b[2J\x7f", "\\x01\\x1B[2J\\x7F"},
        {"exactly 256 bytes", std::string(256, 'b'), std::string(256, 'b')},
        {"257 bytes", std::string(257, 'b'), std::string(256, 'b') + "..."},
        {"64 KiB", std::string(std::size_t{64} * 1024, 'c'), std::string(256, 'c') + "..."},
        {"a character across the cut", a255 + "é", a255 + "..."},
        {"an escape across the cut", a255 + "\n", a255 + "..."},
    };
    for (const loggable_case &c : cases) {
        SCOPED_TRACE(c.name);
        g_autofree gchar *logged = loggable_text(c.text.c_str());
        EXPECT_EQ(std::string(logged), c.logged);
    }
}

// A character of any length that meets the cut at any of its bytes is left out whole, never split.
TEST(LoggableText, CutsBeforeACharacterOfAnyLengthThatCrossesTheLimitAtAnyByte)
{
    for (const std::string character : {"é", "€", "𝄞"}) {
        // For the two-byte "é" this runs from 253 to 256. At 253 the text with its "z" is exactly
        // 256 bytes and stays whole; at 254 the character fits but "z" does not; at 255 the
        // character crosses the limit; at 256 the prefix alone fills it.
        for (size_t before = 256 - character.size() - 1; before <= 256; before++) {
            SCOPED_TRACE(character + " after " + std::to_string(before) + " bytes");
            const std::string prefix(before, 'a');
            const std::string text = prefix + character + "z";
            g_autofree gchar *logged = loggable_text(text.c_str());
            const bool fits = before + character.size() <= 256;
            const bool all = before + character.size() + 1 <= 256;
            EXPECT_EQ(std::string(logged), all    ? text
                                           : fits ? prefix + character + "..."
                                                  : prefix + "...");
            // A character cut in the middle would leave an incomplete sequence, which is not valid
            // UTF-8.
            EXPECT_TRUE(g_utf8_validate(logged, -1, nullptr));
        }
    }
}

} // namespace
