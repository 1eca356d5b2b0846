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
// Without it: the allocation sweep of "getAllStreams" (142 requests a run) crashed so in 3 of 112
// runs under qemu-aarch64 with every core busy (GLib 2.74.6); in none of 130 under qemu-arm and
// none of 1,019 on amd64, where the window is narrower, but nothing closes it there either.
// Holding the connection costs nothing: the process exits right after its one request.
//
// Whether a GLib still needs it: put the collector and the scrape back on a g_autoptr from
// g_bus_get_sync, build for arm64 (scripts/cross arm64) and run STREAM_STATUS_TIMEOUT_SCALE=3
// tests/faults/sweep-under-load -n 200 -- qemu-aarch64-static -L / build-arm64/tests/fault_tests.
// When no run crashes, GLib no longer races there, and this file can go.
#pragma once

#include <gio/gio.h>

// GLib's shared system bus connection (borrowed: it stays until the process exits), or NULL with
// `error` set. Unlike GLib's own, it does not end the process when the bus goes away: once the
// bus has gone it is NULL with `error` set, as when there was none (the answer is error 1100).
GDBusConnection *system_bus(GError **error);
