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
};

// Writes a success envelope around `data` (which stays the caller's) or, failing that, error 1100.
void send_response(const char *status, json_t *data, const char *context, const char *method);

// Writes an error envelope; `context` may be NULL.
void send_error_response(const char *status, int code, const char *message, const char *context);

// Writes the error envelope of a row of the error table.
void send_api_error(api_error error, const char *context);
