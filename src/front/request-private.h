// The front end's tables, for the tests and tools that read them rather than the documents.
#pragma once

#include "front/request.h"

#include <cstddef>
#include <cstdint>

// The largest body the program reads, in bytes; a longer one is answered 2107 (413).
extern const uint32_t request_body_limit;

// Which apiVersion values a dispatch row matches.
enum class version_match { absent, not_accepted, accepted };

struct dispatch_row {
    version_match version;
    const char *method; // compared ignoring ASCII case; NULL matches any method
    route result;
};

extern const dispatch_row dispatch_table[];
extern const size_t dispatch_row_count;
