// The request front end: intake, envelope members, version negotiation and dispatch.
#include "front/request.h"

#include "front/allocation_watch.h"
#include "front/request-private.h"
#include "front/versions.h"
#include "response/envelope.h"
#include "streams/collector.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <jansson.h>
#include <syslog.h>

constexpr uint32_t request_body_limit = 256;

// Tried top to bottom; the first row that matches decides.
constexpr dispatch_row dispatch_table[] = {
    {version_match::absent, "getAllStreams", route::parameter_missing},
    {version_match::not_accepted, "getSupportedVersions", route::supported_versions},
    {version_match::not_accepted, nullptr, route::version_not_supported},
    {version_match::accepted, "getSupportedVersions", route::supported_versions},
    {version_match::accepted, "getAllStreams", route::all_streams},
    {version_match::accepted, nullptr, route::method_not_supported},
};
constexpr size_t dispatch_row_count = G_N_ELEMENTS(dispatch_table);

namespace
{

bool version_matches(version_match wanted, const char *api_version, bool accepted)
{
    switch (wanted) {
    case version_match::absent:
        return api_version == nullptr;
    case version_match::not_accepted:
        return !accepted;
    case version_match::accepted:
        return accepted;
    }
    return false;
}

// The member `key` when it is a string, else NULL. Nothing is allocated, so a member that is
// there never reads as absent because memory ran out.
const char *string_member(json_t *document, const char *key)
{
    json_t *member = json_object_get(document, key);
    return json_is_string(member) ? json_string_value(member) : nullptr;
}

// GLib's g_print, sent where the web server logs rather than into the response.
void print_to_stderr(const gchar *text)
{
    (void)fputs(text, stderr);
}

// True when the body holds a NUL byte: its text is shorter than the length the CGI layer has
// already checked. The library hands out no length of its own, so this is the one read of the
// environment. Without an announced length the body is the text up to its first NUL.
bool body_holds_nul(const char *body)
{
    const char *announced = getenv("CONTENT_LENGTH");
    if (announced == nullptr || *announced == '\0')
        return false;
    return g_ascii_strtoull(announced, nullptr, 10) > strlen(body);
}

// Answers an intake failure: only the two transport refusals get a response.
void answer_intake_failure(int intake_error)
{
    if (intake_error == CGI_ERROR_BODY_TOO_LARGE)
        send_api_error(api_error::payload_too_large, nullptr);
    else if (intake_error == CGI_ERROR_METHOD_NOT_ADMITTED)
        send_api_error(api_error::method_not_allowed, nullptr);
}

} // namespace

const char *read_request(cgi_request **request, int *intake_error)
{
    // Word 0 admits POST alone; word 2 is the body limit.
    static const cgi_restrictions request_restrictions = {
        {CGI_METHOD_POST, 0, request_body_limit, 0}};

    // The three log texts below are the design's, word for word: the device's log watchers match
    // them.
    int code = cgi_request_read_restricted(request, &request_restrictions);
    if (code != 0) {
        *intake_error = code;
        if (code == CGI_ERROR_BODY_TOO_LARGE)
            syslog(LOG_INFO, "the content length of request is > %d", int{request_body_limit});
        else
            syslog(LOG_INFO, "failed to read request, return code: %d", code);
        return nullptr;
    }
    code = cgi_request_parse(*request);
    if (code != 0) {
        *intake_error = code;
        syslog(LOG_ERR, "failed to parse request, return code: %d", code);
        return nullptr;
    }
    return cgi_request_get_data(*request);
}

route choose_route(const char *api_version, const char *method)
{
    const bool accepted =
        api_version != nullptr && kr_validate_api_version_supported(api_version) == TRUE;
    for (const dispatch_row &row : dispatch_table) {
        if (!version_matches(row.version, api_version, accepted))
            continue;
        if (row.method == nullptr || g_ascii_strcasecmp(method, row.method) == 0)
            return row.result;
    }
    return route::method_not_supported; // unreachable: the last row matches every accepted call
}

int dispatch_request(const request_envelope &envelope)
{
    if (envelope.method == nullptr) {
        send_api_error(api_error::parameter_missing, envelope.context);
        return 1;
    }
    switch (choose_route(envelope.api_version, envelope.method)) {
    case route::all_streams: {
        // The exit status is 0 whatever the writer then does.
        json_t *data = get_all_streams(); // lives until exit on purpose
        keep_until_exit(kept_object::data, data);
        send_response("200 OK", data, envelope.context, envelope.method);
        return 0;
    }
    case route::supported_versions: {
        json_t *data = get_supported_versions(); // lives until exit on purpose
        keep_until_exit(kept_object::data, data);
        send_response("200 OK", data, envelope.context, envelope.method);
        return 1;
    }
    case route::parameter_missing:
        send_api_error(api_error::parameter_missing, envelope.context);
        return 1;
    case route::version_not_supported:
        send_api_error(api_error::version_not_supported, envelope.context);
        return 1;
    case route::method_not_supported:
        send_api_error(api_error::method_not_supported, envelope.context);
        return 1;
    }
    return 1;
}

void keep_stdout_for_the_response(void)
{
    (void)g_set_print_handler(print_to_stderr);
    g_log_writer_default_set_use_stderr(TRUE);
}

int serve_request(void)
{
    cgi_request *request = nullptr; // lives until exit, as does everything it hands out
    int intake_error = 0;
    const char *body = read_request(&request, &intake_error);
    if (body == nullptr) {
        answer_intake_failure(intake_error);
        return 1;
    }

    // A NUL byte would cut the text short of what was sent: that is not one JSON value.
    if (body_holds_nul(body)) {
        send_api_error(api_error::invalid_json, nullptr);
        return 1;
    }
    start_allocation_watch();
    json_t *document = json_loads(body, JSON_DECODE_ANY, nullptr); // lives until exit on purpose
    keep_until_exit(kept_object::request_document, document);
    const request_envelope envelope = {
        string_member(document, "apiVersion"),
        string_member(document, "context"),
        string_member(document, "method"),
    };
    // A parse that ran out of memory may have failed or dropped a byte: the body is not at fault,
    // and nothing read from it can be trusted, the context included.
    if (!end_allocation_watch()) {
        send_api_error(api_error::internal, nullptr);
        return 1;
    }
    if (document == nullptr) {
        send_api_error(api_error::invalid_json, nullptr);
        return 1;
    }
    return dispatch_request(envelope);
}
