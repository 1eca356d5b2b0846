// The system bus connection, held from its first use until the process exits.
//
// A workaround for GLib 2.74 (seen with 2.74.6, Debian bookworm's), for g_object_unref() on the
// last reference of a GDBusConnection. The GDBus worker thread takes a passing reference to a
// connection for each message it sends or receives, and the release of the object manager
// client's proxies queues a RemoveMatch for each of them. When the last reference goes while the
// worker is still at that queue, the worker's reference can revive the connection during its
// dispose; the worker then drops it and finalizes the connection, while g_object_unref() in the
// releasing thread goes on to thaw the notification queue of the object just freed. The process
// dies of SIGSEGV in g_object_unref(), below the finalize of the object manager's last object
// proxy, before it writes an answer.
//
// Without it: the allocation sweep of "getAllStreams" (142 requests a run) crashed so in 3 of 104
// runs under qemu-aarch64 with every core busy, in 0 of 80 on amd64; emulation widens the window
// (the dispose's code is translated on its first run), but nothing on the device closes it.
// Holding the connection costs nothing: the process exits right after its one request.
//
// Whether a GLib still needs it: `dbus-run-session -- build/tests/glib-release-race 2000` (see
// tests/glib/release_race.c) releases connections that way and counts the children killed by a
// signal; with every core busy it counts some on 2.74. When it counts none under qemu-aarch64
// either, this file and its call in the collector can go.
#pragma once

#include <gio/gio.h>

// GLib's shared system bus connection (borrowed: it stays until the process exits), or NULL with
// `error` set. Unlike GLib's own, it does not end the process when the bus goes away: a closed
// connection fails the calls made on it (the answer is then error 1100), and it stays closed.
GDBusConnection *system_bus(GError **error);
