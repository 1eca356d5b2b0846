// The "getAllStreams" collector: reads every stream object of the streaming service over D-Bus.
#pragma once

#include <gio/gio.h>
#include <jansson.h>

// A new reference: the data object holding `streams`, or NULL when the bus could not be asked or
// a stream could not be kept (the caller answers error 1100).
json_t *get_all_streams(void);

// Takes each stream a collection keeps: its D-Bus object path (borrowed) and its object, whose
// reference the sink takes even when it fails. False when it could not keep it (out of memory).
struct stream_sink {
    bool (*keep)(void *state, const char *object_path, json_t *stream_json);
    void *state;
};

// What became of a collection.
enum class collection_result {
    collected, // every stream was asked for and handed on, or left out by a check
    not_asked, // the service's streams could not be asked for (no bus, refused, no client)
    not_kept,  // a stream could not be built or kept (out of memory)
};

struct stream_collection {
    collection_result result;
    unsigned rejected; // streams a check left out (each logged)
};

// Asks the streaming service for its streams and hands each one that passes the checks, with
// its normalised values, to `sink`: the one road of both programs.
stream_collection collect_all_streams(const stream_sink &sink);

// The object manager's objects (one reference each, the caller's); NULL for none, or NULL with
// `error` set when there is no bus or no object manager client. The `kr_` prefix is the design's
// mark of the two functions that check their arguments.
GList *kr_dbus_get_stream_properties(const char *dbus_name, const char *sp_dbus_object,
                                     GError **error);

// What the bus says of the streaming service's name: unknown when it does not answer.
enum class name_owner { owned, not_owned, unknown };

name_owner service_name_owner(GDBusConnection *bus);
