// Request intake, envelope members and method dispatch: one request from body to response.
#pragma once

#include "cgi/cgi.h"

// The three members of a request envelope; each points into the request document or is NULL.
struct request_envelope {
    const char *api_version;
    const char *context;
    const char *method;
};

// What the dispatch decides for a request.
enum class route {
    all_streams,
    supported_versions,
    parameter_missing,
    version_not_supported,
    method_not_supported,
};

// Reads and parses the request; the body (owned by the CGI layer) or NULL with `*intake_error` set.
const char *read_request(cgi_request **request, int *intake_error);

// The route that the dispatch table gives for these members; `method` must not be NULL.
route choose_route(const char *api_version, const char *method);

// Answers one request whose members are known; returns the process exit status.
int dispatch_request(const request_envelope &envelope);

// Sends GLib's own output (g_print, debug and info messages) to standard error, which the web
// server logs: standard output carries the response and nothing else.
void keep_stdout_for_the_response(void);

// The whole life of one request, from intake to response; returns the process exit status.
int serve_request(void);
