// The checks and normalisers that sit in the stream property table's slots.
#pragma once

#include <glib.h>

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
