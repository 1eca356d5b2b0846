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
    failed,   // the value could not be kept (out of memory): the answer cannot be given
};

// `text` from the service as it may go into a log line: bytes below 0x20, 0x7F and the backslash
// written C-style, and cut at a character boundary with "..." beyond 256 bytes. A new string.
gchar *loggable_text(const char *text);

// The objects object manager clients create while it is open, oldest first. GLib keeps each
// proxy's NameOwnerChanged subscription in one array per connection, in creation order, and a
// proxy's release scans that array from the start for its entry and moves the last entry into
// the gap. Released in the list's hash order, the objects cost a scan of half the array each,
// which is what made the release of thousands of them grow with the square of their number.
struct creation_log {
    GPtrArray *objects; // compared only, never followed; the caller unrefs it after the release
    guint signal_id;
    gulong hook_id;
};

// Starts recording the objects that object manager clients create; close it after the client.
creation_log open_creation_log(void);
void close_creation_log(creation_log *log);

// Relinks `objects` (taking the list) so that releasing them in list order costs each release
// little: the oldest object, then the rest from the newest down; unlogged objects come last.
GList *order_for_release(GList *objects, const creation_log &log);

// A new reference: the data object holding `streams`, or NULL when the bus could not be asked or
// a stream could not be kept (the caller answers error 1100).
json_t *get_all_streams(void);

// The object manager's objects (one reference each, the caller's); NULL for none, or NULL with
// `error` set when there is no bus or no object manager client.
GList *kr_dbus_get_stream_properties(const char *dbus_name, const char *sp_dbus_object,
                                     GError **error);

// Converts one property `value` (borrowed) by its row and stores it under the row's name.
property_outcome convert_property(json_t *stream_json, const stream_property &row, GVariant *value);

// A new reference: one stream's object built from `proxy`, or NULL when the stream is left out;
// NULL with `*failed` set when it could not be built (out of memory).
json_t *convert_stream(GDBusProxy *proxy, bool *failed);
