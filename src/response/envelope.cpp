// Builds the API's response envelopes and writes them, headers first, through the CGI layer.
#include "response/envelope.h"

#include "front/versions.h"
#include "response/answer.h"
#include "response/json_text.h"

#include <iterator>
#include <memory>

namespace
{

constexpr const char *content_type = "application/json";

struct error_entry {
    api_error error; // the row's own index in the table
    int code;
    const char *message;
    const char *status;
    const char *allow; // the Allow header's value, or NULL for none
};

// Indexed by api_error. HTTP wants a 405 to name the methods that are allowed.
constexpr error_entry error_table[] = {
    {api_error::internal, 1100, "Internal error", "500 Internal Server Error", nullptr},
    {api_error::version_not_supported, 2100, "API version not supported", "400 Bad Request",
     nullptr},
    {api_error::invalid_json, 2101, "Invalid JSON", "400 Bad Request", nullptr},
    {api_error::method_not_supported, 2102, "Method not supported", "400 Bad Request", nullptr},
    {api_error::parameter_missing, 2103, "Required parameter missing", "400 Bad Request", nullptr},
    {api_error::payload_too_large, 2107, "Transport Level Error", "413 Payload Too Large", nullptr},
    {api_error::method_not_allowed, 2107, "Transport Level Error", "405 Method Not Allowed",
     "POST"},
};

constexpr bool rows_sit_at_their_errors()
{
    for (size_t index = 0; index < std::size(error_table); index++) {
        if (static_cast<size_t>(error_table[index].error) != index)
            return false;
    }
    return true;
}
static_assert(std::size(error_table) == static_cast<size_t>(api_error::count),
              "one row in the error table for each api_error");
static_assert(rows_sit_at_their_errors(), "each row of the error table at its api_error's index");

// What the error writer sends when it cannot build or serialise an envelope of its own.
constexpr char fixed_error_body[] =
    R"({"apiVersion": ")" API_VERSION
    R"(", "error": {"code": 1100, "message": "Internal error: Failed to generate specific error message"}})";
static_assert(sizeof fixed_error_body - 1 == 118, "the fixed error body is 118 bytes");
constexpr const char *fixed_error_status = "500 Internal Server Error";

struct json_deleter {
    void operator()(json_t *json) const { json_decref(json); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

struct text_deleter {
    void operator()(char *text) const { release_json_text(text); }
};
using text_ptr = std::unique_ptr<char, text_deleter>;

text_ptr serialise(const json_t *json, size_t flags)
{
    return text_ptr(serialise_json(json, flags));
}

// What keep_until_exit() holds, by kind.
json_t *kept_objects[static_cast<size_t>(kept_object::count)] = {};

// The success envelope with its members in API order, or NULL when any of them fails.
json_t *build_success_envelope(json_t *data, const char *context, const char *method)
{
    json_ptr envelope(json_object());
    if (!envelope)
        return nullptr;
    if (json_object_set_new(envelope.get(), "apiVersion", json_string(API_VERSION)) != 0)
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

// The error envelope with `allow` as its Allow header, or the fixed body when it cannot be made.
void write_error(const char *status, const char *allow, int code, const char *message,
                 const char *context)
{
    json_t *envelope = json_pack("{s:s, s: {s:i s:s} }", "apiVersion", API_VERSION, "error", "code",
                                 code, "message", message);
    keep_until_exit(kept_object::error_envelope, envelope);
    if (envelope != nullptr && context != nullptr)
        (void)json_object_set_new(envelope, "context", json_string(context));
    text_ptr text(envelope != nullptr ? serialise(envelope, JSON_PRESERVE_ORDER) : nullptr);

    // Headers go out only once the body text exists, so a failure never leaves a partial header.
    if (text) {
        write_answer(content_type, status, allow, text.get());
        return;
    }
    // Without a status the web server would report this internal error as 200 OK.
    write_answer(content_type, fixed_error_status, nullptr, fixed_error_body);
}

} // namespace

void keep_until_exit(kept_object kind, json_t *object)
{
    json_t *&kept = kept_objects[static_cast<size_t>(kind)];
    json_decref(kept);
    kept = object;
}

void send_api_error(api_error error, const char *context)
{
    const error_entry &entry = error_table[static_cast<int>(error)];
    write_error(entry.status, entry.allow, entry.code, entry.message, context);
}

void send_response(const char *status, json_t *data, const char *context, const char *method)
{
    json_ptr envelope(build_success_envelope(data, context, method));
    text_ptr text(envelope ? serialise(envelope.get(), JSON_INDENT(2)) : nullptr);
    if (!text) {
        send_api_error(api_error::internal, context);
        return;
    }
    write_answer(content_type, status, nullptr, text.get());
}

void send_error_response(const char *status, int code, const char *message, const char *context)
{
    write_error(status, nullptr, code, message, context);
}
