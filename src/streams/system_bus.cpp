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
    return held_bus;
}
