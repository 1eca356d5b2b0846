/* Floor: connects to the system bus and makes one GetManagedObjects call on the streaming
 * service, the least any client can do to learn its streams. */
#include <gio/gio.h>
#include <stdio.h>
#include <unistd.h>

int main(void)
{
    char body[257];
    while (read(0, body, sizeof body) > 0)
        ;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, NULL);
    if (bus == NULL)
        return 1;
    GVariant *reply = g_dbus_connection_call_sync(
        bus, "com.velko.Streamer", "/com/velko/Streamer/RTP/StreamProperties",
        "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", NULL,
        G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NONE, -1, NULL, NULL);
    if (reply != NULL)
        g_variant_unref(reply);
    g_object_unref(bus);
    printf("Content-Type: application/json\r\nStatus: 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    return reply != NULL ? 0 : 1;
}
