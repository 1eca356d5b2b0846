// Releases the object manager client's objects in an order that keeps GLib's release linear.
//
// A workaround for GLib 2.74 (Debian bookworm's 2.74.6, the version measured). Each GDBusProxy
// the object manager client creates subscribes to NameOwnerChanged, and GLib keeps the
// subscriptions of one connection in one array per match rule, in creation order. A proxy's
// release calls g_dbus_connection_signal_unsubscribe, which scans that array from the start for
// the proxy's entry and moves the last entry into the gap. The object list comes in hash order,
// so each release scanned about half the array and the release grew with the square of the number
// of streams: in callgrind the scan cost 1.6 M instructions for 1,000 objects and 13.7 M for
// 3,000, and at 10,000 objects the release took 210-270 ms against 116-185 ms in this order, in
// the same run. Released oldest first, then from the newest down, each finds its entry at the
// start (and the move keeps the next one there).
//
// Whether a GLib still needs it: run scripts/bench on it and compare the release-objects stage of
// bench-stages with this order and without it (`floor-object-manager client-first` against its
// default `client-first-created`, with BENCH_STAGES=1, at 10,000 streams). When the two cost the
// same, GLib no longer scans the array at release, and this file and its three calls can go.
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
