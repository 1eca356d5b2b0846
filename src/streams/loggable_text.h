// The service's text as it may stand in a log line, so that a value cannot forge one.
#pragma once

#include <glib.h>

// `text` from the service as it may go into a log line: bytes below 0x20, 0x7F and the backslash
// written C-style, and cut at a character boundary with "..." beyond 256 bytes. A new string.
gchar *loggable_text(const char *text);
