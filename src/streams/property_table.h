// The stream property table: which properties a stream reports, how each converts and is checked.
#pragma once

#include <glib-object.h>

// One property of a stream object; the name is both the D-Bus property and the JSON key.
struct stream_property {
    const char *name;
    GType type;                                  // selects the conversion
    gboolean (*validate_str)(const char *value); // NULL accepts every string
    gboolean (*validate_uint)(guint32 value);    // NULL accepts every number
    gchar *(*transform)(const char *value);      // NULL reports the string unchanged
};

extern const stream_property stream_properties[];
extern const int stream_property_count;
