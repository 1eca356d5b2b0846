// Escapes and shortens the service's text for a log line (see the header).
#include "streams/loggable_text.h"

namespace
{

// How much of a service's text goes into one log line, before the "...".
constexpr size_t loggable_bytes = 256;

// The bytes of one UTF-8 character starting at `text`, counting only continuation bytes present.
size_t character_length(const char *text)
{
    size_t length = 1;
    while (length < 4 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        length++;
    return length;
}

// Appends the byte `c` (below 0x80) as it may stand in a log line.
void append_escaped(GString *out, unsigned char c)
{
    switch (c) {
    case '\n':
        g_string_append(out, "\\n");
        return;
    case '\r':
        g_string_append(out, "\\r");
        return;
    case '\t':
        g_string_append(out, "\\t");
        return;
    case '\\':
        g_string_append(out, "\\\\");
        return;
    default:
        if (c < 0x20 || c == 0x7F)
            g_string_append_printf(out, "\\x%02X", c);
        else
            g_string_append_c(out, static_cast<char>(c));
    }
}

} // namespace

gchar *loggable_text(const char *text)
{
    GString *out = g_string_new(nullptr);
    for (const char *at = text; *at != '\0';) {
        const unsigned char c = static_cast<unsigned char>(*at);
        const size_t length = c < 0x80 ? 1 : character_length(at);
        const size_t before = out->len;
        if (c < 0x80)
            append_escaped(out, c);
        else
            g_string_append_len(out, at, static_cast<gssize>(length));
        // Cut before the character that would take the line over its share, never inside it.
        if (out->len > loggable_bytes) {
            g_string_truncate(out, before);
            g_string_append(out, "...");
            break;
        }
        at += length;
    }
    return g_string_free(out, FALSE);
}
