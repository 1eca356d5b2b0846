// Builds the API's response envelopes and writes them, headers first, through the CGI layer.
#include "response/envelope.h"

#include "cgi/cgi.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

constexpr const char *api_version = "1.0";
constexpr const char *content_type = "application/json";

struct error_entry {
    int code;
    const char *message;
    const char *status;
};

// Indexed by api_error.
constexpr error_entry error_table[] = {
    {1100, "Internal error", "500 Internal Server Error"},
    {2100, "API version not supported", "400 Bad Request"},
    {2101, "Invalid JSON", "400 Bad Request"},
    {2102, "Method not supported", "400 Bad Request"},
    {2103, "Required parameter missing", "400 Bad Request"},
    {2107, "Transport Level Error", "413 Payload Too Large"},
    {2107, "Transport Level Error", "405 Method Not Allowed"},
};

// What the error writer sends when it cannot build or serialise an envelope of its own.
constexpr char fixed_error_body[] =
    R"({"apiVersion": "1.0", "error": {"code": 1100, "message": "Internal error: Failed to generate specific error message"}})";
static_assert(sizeof fixed_error_body - 1 == 118, "the fixed error body is 118 bytes");
constexpr const char *fixed_error_status = "500 Internal Server Error";

struct json_deleter {
    void operator()(json_t *json) const { json_decref(json); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

struct text_deleter {
    void operator()(char *text) const { free(text); }
};
using text_ptr = std::unique_ptr<char, text_deleter>;

// Headers go out only once the body text exists, so a failure never leaves a partial header.
void write_response(const char *status, const char *body)
{
    (void)cgi_response_print_content_type(content_type);
    (void)cgi_response_print_status(status);
    (void)cgi_response_print_content_length(strlen(body));
    (void)cgi_response_print_crlf();
    (void)cgi_response_print("%s", body);
}

// The success envelope with its members in API order, or NULL when any of them fails.
json_t *build_success_envelope(json_t *data, const char *context, const char *method)
{
    json_ptr envelope(json_object());
    if (!envelope)
        return nullptr;
    if (json_object_set_new(envelope.get(), "apiVersion", json_string(api_version)) != 0)
        return nullptr;
    if (context != nullptr &&
        json_object_set_new(envelope.get(), "context", json_string(context)) != 0)
        return nullptr;
    if (json_object_set_new(envelope.get(), "method", json_string(method)) != 0)
        return nullptr;
    // json_object_set adds its own reference: `data` stays the caller's.
    if (json_object_set(envelope.get(), "data", data) != 0)
        return nullptr;
    return envelope.release();
}

} // namespace

void send_api_error(api_error error, const char *context)
{
    const error_entry &entry = error_table[static_cast<int>(error)];
    send_error_response(entry.status, entry.code, entry.message, context);
}

void send_response(const char *status, json_t *data, const char *context, const char *method)
{
    json_ptr envelope(build_success_envelope(data, context, method));
    text_ptr text(envelope ? json_dumps(envelope.get(), JSON_INDENT(2)) : nullptr);
    if (!text) {
        send_api_error(api_error::internal, context);
        return;
    }
    write_response(status, text.get());
}

void send_error_response(const char *status, int code, const char *message, const char *context)
{
    // The error envelope is left to the process exit: this is the last thing the process writes.
    json_t *envelope = json_pack("{s:s, s: {s:i s:s} }", "apiVersion", api_version, "error", "code",
                                 code, "message", message);
    if (envelope != nullptr && context != nullptr)
        (void)json_object_set_new(envelope, "context", json_string(context));
    text_ptr text(envelope != nullptr ? json_dumps(envelope, JSON_PRESERVE_ORDER) : nullptr);

    if (text) {
        write_response(status, text.get());
        return;
    }
    // Without a status the web server would report this internal error as 200 OK.
    write_response(fixed_error_status, fixed_error_body);
}
