// bench-stages: one "getAllStreams" request taken apart, timing each stage of the program's road
// (connect, client creation, list, conversion, serialisation, output, release) on standard error.
// It calls the program's own conversion and release code, so its figures are the program's.
#include "response/envelope.h"
#include "response/json_text.h"
#include "streams/collector-private.h"
#include "streams/release_order.h"

#include <gio/gio.h>
#include <jansson.h>

#include <cstdio>
#include <cstring>

namespace
{

gint64 mark;

void stage(const char *name)
{
    const gint64 now = g_get_monotonic_time();
    if (name != nullptr)
        fprintf(stderr, "stage %s %.3f\n", name, static_cast<double>(now - mark) / 1000.0);
    mark = now;
}

} // namespace

int main()
{
    stage(nullptr);
    creation_log log = open_creation_log();
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (bus == nullptr)
        return 1;
    stage("connect");
    GDBusObjectManager *manager = g_dbus_object_manager_client_new_sync(
        bus, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE, "com.velko.Streamer",
        "/com/velko/Streamer/RTP/StreamProperties", nullptr, nullptr, nullptr, nullptr, nullptr);
    if (manager == nullptr)
        return 1;
    close_creation_log(&log);
    stage("client");
    GList *objects = g_dbus_object_manager_get_objects(manager);
    g_object_unref(manager);
    g_object_unref(bus);
    stage("list");

    json_t *streams = json_array();
    for (GList *item = objects; item != nullptr; item = item->next) {
        GDBusInterface *interface = g_dbus_object_get_interface(
            G_DBUS_OBJECT(item->data), "com.velko.Streamer.RTP.StreamProperties");
        if (interface == nullptr)
            continue;
        bool failed = false;
        json_t *stream_json = convert_stream(G_DBUS_PROXY(interface), &failed);
        g_object_unref(interface);
        if (failed)
            return 1;
        if (stream_json != nullptr)
            (void)json_array_append_new(streams, stream_json);
    }
    json_t *envelope = // lives until exit, like the program's data object
        json_pack("{s:s, s:s, s:s, s:{s:o}}", "apiVersion", "1.0", "context", "bench", "method",
                  "getAllStreams", "data", "streams", streams);
    stage("conversion");
    char *text = serialise_json(envelope, JSON_INDENT(2));
    if (text == nullptr)
        return 1;
    stage("serialisation");
    printf("Content-Type: application/json\r\nStatus: 200 OK\r\nContent-Length: %zu\r\n\r\n%s",
           strlen(text), text);
    fflush(stdout);
    stage("output");
    // As in the program, the serialised text goes; the JSON values are left to the process exit.
    release_json_text(text);
    stage("release-text");
    // In the order the program releases them.
    release_in_creation_order(objects, &log);
    stage("release-objects");
    return 0;
}
