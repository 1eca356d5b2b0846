// The checks and normalisers that sit in the stream property table's slots.
#pragma once

#include <glib.h>

#include <cstddef>

// One word a check accepts and, for a normalised property, the word the API reports for it.
struct allowed_word {
    const char *accepted;
    const char *reported = nullptr; // NULL: reported as the service gives it
};

// The words of one check, in the order it compares them.
struct allowed_words {
    const allowed_word *words;
    size_t count;
};

// The words of the normalised properties, for the metrics that count streams by them.
extern const allowed_words direction_words;
extern const allowed_words media_words;
extern const allowed_words state_words;

gboolean validate_direction(const char *value);
gboolean validate_id(guint32 value);
gboolean validate_media(const char *value);
gboolean validate_mime(const char *value);
gboolean validate_state(const char *value);
gboolean validate_stream_protocol(const char *value);
gboolean validate_transport_protocol(const char *value);

// Each returns a new string (g_free) for a word its check accepts, and NULL for anything else.
gchar *transform_direction(const char *value);
gchar *transform_media(const char *value);
gchar *transform_state(const char *value);
