// Releases the object manager client's objects in an order that keeps GLib's release linear.
//
// A workaround for GLib 2.74 (measured with 2.74.6, Debian bookworm's). Each GDBusProxy the
// object manager client creates subscribes to NameOwnerChanged, and GLib keeps the subscriptions
// of one connection in one array per match rule, in creation order. A proxy's release calls
// g_dbus_connection_signal_unsubscribe, which scans that array from the start for the proxy's
// entry and moves the last entry into the gap. Released in the object list's hash order, each
// release scans a good part of the array, and the release grows with the square of the number of
// streams. Released oldest first, then from the newest down, each finds its entry at the start.
//
// Without it (the object manager floor, which releases either way, under callgrind):
// g_dbus_connection_signal_unsubscribe takes 24.6 M instructions for 3,000 objects released in
// list order against 11.3 M in this order. When first measured, the release of 10,000 objects
// took 210-270 ms in list order against 116-185 ms in this order; on a later, faster machine the
// two took about the same time (97-111 ms and 111-129 ms over five runs each).
//
// Whether a GLib still needs it: with scripts/bench's service at 3,000 streams, run
// `floor-object-manager client-first` and `floor-object-manager` (this order) under callgrind and
// compare g_dbus_connection_signal_unsubscribe, and compare bench-stages' release-objects stage
// at 10,000 streams. When list order costs no more, GLib no longer scans the array at release,
// and this file and its three calls in the collector can go.
#pragma once

#include <gio/gio.h>

// The objects that object manager clients create while it is open, oldest first.
struct creation_log {
    GPtrArray *objects; // compared only, never followed; unref'd by release_in_creation_order
    guint signal_id;
    gulong hook_id;
};

// Starts recording the objects that object manager clients create; close it after the client.
creation_log open_creation_log(void);
void close_creation_log(creation_log *log);

// Releases `objects` (the list and one reference each) in the order `log` makes cheap, then the
// log's own array.
void release_in_creation_order(GList *objects, creation_log *log);
