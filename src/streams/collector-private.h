// The collector's conversion steps, open to its tests, the fuzz targets and the benchmark.
#pragma once

#include "streams/collector.h"
#include "streams/property_table.h"

// What became of one property of a stream.
enum class property_outcome {
    stored,   // the key was set in the stream's object
    left_out, // the key is absent; the stream is still reported
    rejected, // a check refused the value; the whole stream is left out
    failed,   // the value could not be kept (out of memory): the answer cannot be given
};

// Converts one property `value` (borrowed) by its row and stores it under the row's name.
property_outcome convert_property(json_t *stream_json, const stream_property &row, GVariant *value);

// A new reference: one stream's object built from `proxy`, or NULL when the stream is left out;
// NULL with `*failed` set when it could not be built (out of memory).
json_t *convert_stream(GDBusProxy *proxy, bool *failed);
