// Runs the built CGI program as a web server would and splits what it wrote.
#pragma once

#include "support/process.h"

#include <jansson.h>

#include <map>
#include <string>
#include <vector>

struct syslog_line {
    int priority;
    std::string message;
};

struct cgi_response {
    process_result process;
    std::vector<std::string> header_lines; // in order, without their CRLF
    std::map<std::string, std::string> headers;
    std::string body;
    bool well_formed = false; // headers ended by an empty line, each line ended by CRLF
    std::vector<syslog_line> log;
};

struct cgi_call {
    std::string body;
    std::string method = "POST";
    bool announce_length = true; // set CONTENT_LENGTH to the body's length
    std::string content_length;  // overrides the announced length when not empty
    std::string bus_address = "unix:path=/nonexistent/bus"; // no bus by default
    int timeout_ms = 20000; // the program is killed after this (scaled for slow checkers)
    std::vector<std::string> environment; // further NAME=value entries
    std::string program;                  // the API's program when empty
    std::string script_name = "/api/stream-status.cgi";
    std::string content_type = "application/json"; // unset when empty
};

// Runs the program with a CGI environment; syslog is captured through a preloaded shim.
// $STREAM_STATUS_CGI_WRAPPER (words split at spaces, e.g. a valgrind command line) runs in front
// of the program, $STREAM_STATUS_TIMEOUT_SCALE multiplies the timeout, and the sanitizers'
// option variables are passed on.
cgi_response run_cgi(const cgi_call &call);

// The body parsed as JSON (a new reference), or NULL.
json_t *parse_body(const cgi_response &response);

// A request body from its three members; an empty std::string leaves a member out.
std::string request_body(const std::string &api_version, const std::string &method,
                         const std::string &context = std::string());
