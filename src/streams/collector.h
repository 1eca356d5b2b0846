// The "getAllStreams" collector: reads every stream object of the streaming service over D-Bus.
#pragma once

#include "streams/property_table.h"

#include <gio/gio.h>
#include <jansson.h>

// What became of one property of a stream.
enum class property_outcome {
    stored,   // the key was set in the stream's object
    left_out, // the key is absent; the stream is still reported
    rejected, // a check refused the value; the whole stream is left out
};

// A new reference: the data object holding `streams`, or NULL when it cannot be created.
json_t *get_all_streams(void);

// The object manager's objects (one reference each, the caller's), or NULL on failure or none.
GList *kr_dbus_get_stream_properties(const char *dbus_name, const char *sp_dbus_object);

// Converts one property `value` (borrowed) by its row and stores it under the row's name.
property_outcome convert_property(json_t *stream_json, const stream_property &row, GVariant *value);

// A new reference: one stream's object built from `proxy`, or NULL when the stream is left out.
json_t *convert_stream(GDBusProxy *proxy);
