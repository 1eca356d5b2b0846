// The success and error envelopes of the API and the table of its error codes.
#pragma once

#include <jansson.h>

// The errors the API answers with; each names one row of the error table.
enum class api_error {
    internal,
    version_not_supported,
    invalid_json,
    method_not_supported,
    parameter_missing,
    payload_too_large,
    method_not_allowed,
    count, // not an error: how many there are above, each with its row in the error table
};

// The objects of a request that live until the process exits, one of each kind.
enum class kept_object {
    request_document, // the envelope members point into it
    data,             // the data object of either method
    error_envelope,   // the last thing the process writes
    count,            // not a kind: how many there are above
};

// Takes `object` (NULL is allowed) and keeps it until the process exits: the program releases
// none of these. Held rather than dropped, so that a leak checker tells them from lost objects:
// anything else unreachable at the exit is a leak. A process that serves more than one request
// (the fuzz target, the tests) releases the object of the same kind an earlier request kept.
void keep_until_exit(kept_object kind, json_t *object);

// Writes a success envelope around `data` (which stays the caller's) or, failing that, error 1100.
void send_response(const char *status, json_t *data, const char *context, const char *method);

// Writes an error envelope; `context` may be NULL. The design's error writer, kept under its
// name: the program's own refusals go through send_api_error, which takes them from the table.
void send_error_response(const char *status, int code, const char *message, const char *context);

// Writes the error envelope of a row of the error table.
void send_api_error(api_error error, const char *context);
