// Collects the streaming service's streams from its D-Bus object manager and converts them to JSON.
#include "streams/collector-private.h"

#include "streams/loggable_text.h"
#include "streams/release_order.h"
#include "streams/system_bus.h"

#include <syslog.h>

// The log texts of this file are the design's, word for word and wording included ("unable to
// find Source interface", "Failed to stream properties object"), since the device's log watchers
// match them; the one line that is this program's own says so.

namespace
{

constexpr const char *streamer_bus_name = "com.velko.Streamer";
constexpr const char *streamer_manager_path = "/com/velko/Streamer/RTP/StreamProperties";
constexpr const char *stream_interface = "com.velko.Streamer.RTP.StreamProperties";

// Sets the row's key; the key is the program's own text, so it is logged as it stands.
property_outcome store(json_t *stream_json, const stream_property &row, json_t *value)
{
    // json_object_set_new takes the value's reference even when it fails.
    if (json_object_set_new(stream_json, row.name, value) != 0) {
        syslog(LOG_ERR, "could not set %s in JSON object", row.name);
        return property_outcome::failed;
    }
    return property_outcome::stored;
}

property_outcome convert_boolean(json_t *stream_json, const stream_property &row, GVariant *value)
{
    return store(stream_json, row, g_variant_get_boolean(value) ? json_true() : json_false());
}

property_outcome convert_uint(json_t *stream_json, const stream_property &row, GVariant *value)
{
    const guint32 number = g_variant_get_uint32(value);
    if (row.validate_uint != nullptr && !row.validate_uint(number)) {
        syslog(LOG_ERR, "%u is not a valid value for %s", number, row.name);
        return property_outcome::rejected;
    }
    // json_int_t is 64 bits wide, so the whole uint32 range stays positive.
    return store(stream_json, row, json_integer(static_cast<json_int_t>(number)));
}

property_outcome convert_string(json_t *stream_json, const stream_property &row, GVariant *value)
{
    g_autofree gchar *text = g_variant_dup_string(value, nullptr);
    if (text == nullptr) {
        syslog(LOG_ERR, "could not get value for %s", row.name);
        return property_outcome::left_out;
    }
    if (row.validate_str != nullptr && !row.validate_str(text)) {
        g_autofree gchar *logged_value = loggable_text(text);
        syslog(LOG_ERR, "%s is not a valid value for %s", logged_value, row.name);
        return property_outcome::rejected;
    }
    if (row.transform != nullptr) {
        gchar *normalised = row.transform(text);
        g_free(text);
        text = normalised;
    }
    return store(stream_json, row, json_string(text));
}

property_outcome convert_dictionary(json_t *stream_json, const stream_property &row,
                                    GVariant *value)
{
    json_t *dictionary = json_object();
    if (dictionary == nullptr) {
        syslog(LOG_ERR, "Failed to get %s stream properties object", row.name);
        return property_outcome::failed;
    }
    GVariantIter iter;
    gchar *key = nullptr;
    gchar *text = nullptr;
    (void)g_variant_iter_init(&iter, value);
    while (g_variant_iter_loop(&iter, "{ss}", &key, &text)) {
        // An entry left out would report the stream's options short of one: answer nothing.
        if (json_object_set_new(dictionary, key, json_string(text)) != 0) {
            g_autofree gchar *logged_key = loggable_text(key);
            syslog(LOG_INFO, "could not set %s in JSON object", logged_key);
            json_decref(dictionary);
            g_free(key);
            g_free(text);
            return property_outcome::failed;
        }
    }
    return store(stream_json, row, dictionary);
}

// How each property type is read: the D-Bus type it takes, and its conversion.
struct property_type {
    GType type;
    const char *signature;
    property_outcome (*convert)(json_t *stream_json, const stream_property &row, GVariant *value);
};

const property_type property_types[] = {
    {G_TYPE_BOOLEAN, "b", convert_boolean},
    {G_TYPE_UINT, "u", convert_uint},
    {G_TYPE_STRING, "s", convert_string},
    {G_TYPE_OBJECT, "a{ss}", convert_dictionary},
};

// The entry for `type`, or NULL for a type the collector does not convert.
const property_type *property_type_of(GType type)
{
    for (const property_type &entry : property_types) {
        if (entry.type == type)
            return &entry;
    }
    return nullptr;
}

// Clears and releases a stream that a check refused.
void discard_stream(json_t *stream_json)
{
    if (json_object_clear(stream_json) != 0)
        syslog(LOG_ERR, "failed to clear json object");
    json_decref(stream_json);
}

// A new reference to the stream interface of `object`, or NULL after logging why not.
GDBusInterface *stream_interface_of(GDBusObject *object)
{
    GDBusInterface *interface = g_dbus_object_get_interface(object, stream_interface);
    if (interface == nullptr) {
        syslog(LOG_ERR, "unable to find Source interface");
        syslog(LOG_ERR, "Failed to stream properties object");
    }
    return interface;
}

// Hands the stream of each object to `sink`, counting in `*rejected` those a check refused;
// false, after logging why, when one of them could not be built or kept. Objects without the
// interface are no streams and are left out.
bool collect_streams(GList *objects, const stream_sink &sink, unsigned *rejected)
{
    for (GList *item = objects; item != nullptr; item = item->next) {
        GDBusObject *object = G_DBUS_OBJECT(item->data);
        g_autoptr(GDBusInterface) interface = stream_interface_of(object);
        if (interface == nullptr)
            continue;
        bool failed = false;
        json_t *stream_json = convert_stream(G_DBUS_PROXY(interface), &failed);
        if (failed)
            return false;
        if (stream_json == nullptr) {
            (*rejected)++;
            continue;
        }
        if (!sink.keep(sink.state, g_dbus_object_get_object_path(object), stream_json))
            return false;
    }
    return true;
}

// The JSON API's sink: appends each stream to the array `state`.
bool append_stream(void *state, const char * /*object_path*/, json_t *stream_json)
{
    // json_array_append_new takes the stream's reference even when it fails.
    if (json_array_append_new(static_cast<json_t *>(state), stream_json) != 0) {
        syslog(LOG_ERR, "could not set stream properties in 'stream' array");
        return false;
    }
    return true;
}

// The data object holding `streams` (whose reference it takes), or NULL after logging why not.
json_t *streams_data(json_t *streams)
{
    json_t *data = json_object();
    // json_object_set_new takes the array's reference even when it fails, or when data is NULL.
    if (json_object_set_new(data, "streams", streams) != 0) {
        syslog(LOG_ERR, "could not set stream array in data node");
        json_decref(data);
        return nullptr;
    }
    return data;
}

} // namespace

property_outcome convert_property(json_t *stream_json, const stream_property &row, GVariant *value)
{
    const property_type *type = property_type_of(row.type);
    if (type == nullptr) {
        syslog(LOG_ERR, "property: %s: is of an unsupported type", row.name);
        return property_outcome::left_out;
    }
    // GLib's typed readers would warn and make up 0, FALSE or NULL on any other type. This log
    // text is the program's own: the design has no line for a value of the wrong type.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE(type->signature))) {
        syslog(LOG_ERR, "property: %s: has type '%s', expected '%s'", row.name,
               g_variant_get_type_string(value), type->signature);
        return property_outcome::left_out;
    }
    return type->convert(stream_json, row, value);
}

json_t *convert_stream(GDBusProxy *proxy, bool *failed)
{
    *failed = false;
    json_t *stream_json = json_object();
    if (stream_json == nullptr) {
        syslog(LOG_ERR, "could not create a stream property json object");
        syslog(LOG_ERR, "Failed to stream properties object");
        *failed = true;
        return nullptr;
    }
    for (int index = 0; index < stream_property_count; index++) {
        const stream_property &row = stream_properties[index];
        g_autoptr(GVariant) value = g_dbus_proxy_get_cached_property(proxy, row.name);
        if (value == nullptr) {
            syslog(LOG_ERR, "could not get property: %s", row.name);
            continue;
        }
        const property_outcome outcome = convert_property(stream_json, row, value);
        if (outcome == property_outcome::rejected) {
            discard_stream(stream_json);
            syslog(LOG_ERR, "Failed to stream properties object");
            return nullptr;
        }
        if (outcome == property_outcome::failed) {
            json_decref(stream_json);
            *failed = true;
            return nullptr;
        }
    }
    return stream_json;
}

GList *kr_dbus_get_stream_properties(const char *dbus_name, const char *sp_dbus_object,
                                     GError **error)
{
    g_return_val_if_fail(dbus_name != NULL, NULL);
    g_return_val_if_fail(sp_dbus_object != NULL, NULL);
    g_return_val_if_fail(error == NULL || *error == NULL, NULL);

    g_autoptr(GError) bus_error = nullptr;
    GDBusConnection *bus = system_bus(&bus_error); // borrowed: its last release would race GLib
    if (bus == nullptr) {
        syslog(LOG_ERR, "failed to get d-bus connection");
        g_propagate_error(error, g_steal_pointer(&bus_error));
        return nullptr;
    }
    // A name without an owner gives an empty manager, not an error: nothing is streaming.
    g_autoptr(GError) client_error = nullptr;
    g_autoptr(GDBusObjectManager) manager = g_dbus_object_manager_client_new_sync(
        bus, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE, dbus_name, sp_dbus_object, nullptr, nullptr,
        nullptr, nullptr, &client_error);
    if (manager == nullptr) {
        g_autofree gchar *logged_error = loggable_text(client_error->message);
        syslog(LOG_ERR, "failed to get om client: '%s'", logged_error);
        g_propagate_error(error, g_steal_pointer(&client_error));
        return nullptr;
    }
    return g_dbus_object_manager_get_objects(manager);
}

stream_collection collect_all_streams(const stream_sink &sink)
{
    creation_log log = open_creation_log();
    g_autoptr(GError) error = nullptr;
    GList *objects =
        kr_dbus_get_stream_properties(streamer_bus_name, streamer_manager_path, &error);
    close_creation_log(&log);
    stream_collection collection = {collection_result::not_asked, 0};
    if (error == nullptr) {
        collection.result = collect_streams(objects, sink, &collection.rejected)
                                ? collection_result::collected
                                : collection_result::not_kept;
    }
    release_in_creation_order(objects, &log);
    return collection;
}

name_owner service_name_owner(GDBusConnection *bus)
{
    g_autoptr(GVariant) answer = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", streamer_bus_name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (answer == nullptr)
        return name_owner::unknown;
    gboolean has_owner = FALSE;
    g_variant_get(answer, "(b)", &has_owner);
    return has_owner == TRUE ? name_owner::owned : name_owner::not_owned;
}

json_t *get_all_streams(void)
{
    json_t *streams = json_array();
    if (streams == nullptr) {
        syslog(LOG_ERR, "could not set stream array in data node");
        return nullptr;
    }
    // Streams that could not be asked for are error 1100 as well, not an empty list, and so is
    // a stream that could not be kept: never a list that says less than the service does.
    if (collect_all_streams({append_stream, streams}).result != collection_result::collected) {
        json_decref(streams);
        return nullptr;
    }
    return streams_data(streams); // handed to the caller, who leaves it to the process exit
}
