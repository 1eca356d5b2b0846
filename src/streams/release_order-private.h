// The release order of release_order.h, open to its tests.
#pragma once

#include "streams/release_order.h"

// Relinks `objects` (taking the list) so that releasing them in list order costs each release
// little: the oldest object, then the rest from the newest down; unlogged objects come last.
GList *order_for_release(GList *objects, const creation_log &log);
