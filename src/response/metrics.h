// The Prometheus text exposition (format 0.0.4) of one scrape, and the other answers of /metrics.
#pragma once

#include "streams/collector.h"

#include <glib.h>

// What a scrape has found so far, stream by stream.
struct exposition {
    GString *stream_info; // the stream_info series of the streams kept so far
    unsigned *counts;     // streams by direction, media and state; see count_index()
};

// What the scrape learnt beside the streams.
struct scrape_facts {
    bool bus_reached;     // the system bus was reached and answered NameHasOwner
    bool service_running; // the service's bus name has an owner (only known with bus_reached)
    stream_collection collection;
    double collect_seconds;
};

// The answers of /metrics other than the exposition.
enum class metrics_refusal {
    method_not_allowed, // 405, with the methods it answers in Allow
    internal,           // 500: a stream could not be kept, so no whole exposition can be given
};

void open_exposition(exposition *found);
void close_exposition(exposition *found);

// The sink that adds each collected stream to `found`.
stream_sink exposition_sink(exposition *found);

// A new string (g_free): the whole exposition of a collection that did not fail for memory.
gchar *exposition_text(const exposition &found, const scrape_facts &facts);

// Writes the exposition; `with_body` false for HEAD, which gets the same header fields.
void send_exposition(const char *text, bool with_body);

void send_metrics_refusal(metrics_refusal refusal, bool with_body);
