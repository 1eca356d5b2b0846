// Holds the system bus until the process exits, so that no release races GLib's worker thread.
#include "streams/system_bus.h"

namespace
{

GDBusConnection *held_bus = nullptr; // lives until exit on purpose (see the header)

} // namespace

GDBusConnection *system_bus(GError **error)
{
    if (held_bus == nullptr) {
        held_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
        // GLib's shared connection would raise SIGTERM once the bus goes, answer or not.
        if (held_bus != nullptr)
            g_dbus_connection_set_exit_on_close(held_bus, FALSE);
    }
    // GLib 2.74's object manager client prints a GLib-CRITICAL on standard error for each match
    // rule it cannot send on a closed connection, which a web server writes into its error log:
    // a bus that went is answered as no bus, before any call is made on it.
    if (held_bus != nullptr && g_dbus_connection_is_closed(held_bus)) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CLOSED, "The connection is closed");
        return nullptr;
    }
    return held_bus;
}
