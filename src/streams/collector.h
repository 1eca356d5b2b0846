// The "getAllStreams" collector: reads every stream object of the streaming service over D-Bus.
#pragma once

#include <gio/gio.h>
#include <jansson.h>

// A new reference: the data object holding `streams`, or NULL when the bus could not be asked or
// a stream could not be kept (the caller answers error 1100).
json_t *get_all_streams(void);

// The object manager's objects (one reference each, the caller's); NULL for none, or NULL with
// `error` set when there is no bus or no object manager client.
GList *kr_dbus_get_stream_properties(const char *dbus_name, const char *sp_dbus_object,
                                     GError **error);
