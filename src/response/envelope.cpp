// Builds the API's response envelopes and writes them, headers first, through the CGI layer.
#include "response/envelope.h"

#include "response/answer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

namespace
{

constexpr const char *api_version = "1.0";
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
    R"({"apiVersion": "1.0", "error": {"code": 1100, "message": "Internal error: Failed to generate specific error message"}})";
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

// The text jansson's dumper hands out piece by piece. `failed` records a piece that could not be
// kept: jansson 2.14 carries on past a failed object key and would report success.
struct dump_buffer {
    char *text;
    size_t length;
    size_t capacity; // bytes allocated, the terminating NUL included
    bool failed;
};

// jansson's allocator, which the text is made and released with, so that running out of memory
// there is seen as for any of its values.
struct jansson_allocator {
    json_malloc_t allocate = nullptr;
    json_free_t release = nullptr;
};

jansson_allocator current_allocator()
{
    jansson_allocator allocator;
    json_get_alloc_funcs(&allocator.allocate, &allocator.release);
    return allocator;
}

bool grow(dump_buffer *buffer, size_t needed)
{
    size_t capacity = buffer->capacity != 0 ? buffer->capacity : 256;
    while (capacity < needed) {
        if (capacity > SIZE_MAX / 2)
            return false;
        capacity *= 2;
    }
    const jansson_allocator allocator = current_allocator();
    char *larger = static_cast<char *>(allocator.allocate(capacity));
    if (larger == nullptr)
        return false;
    if (buffer->text != nullptr) {
        memcpy(larger, buffer->text, buffer->length + 1);
        allocator.release(buffer->text);
    }
    buffer->text = larger;
    buffer->capacity = capacity;
    return true;
}

int append_piece(const char *piece, size_t size, void *data)
{
    dump_buffer *buffer = static_cast<dump_buffer *>(data);
    if (buffer->failed)
        return -1;
    if (size > SIZE_MAX - 1 - buffer->length || (buffer->length + size + 1 > buffer->capacity &&
                                                 !grow(buffer, buffer->length + size + 1))) {
        buffer->failed = true;
        return -1;
    }
    memcpy(buffer->text + buffer->length, piece, size);
    buffer->length += size;
    buffer->text[buffer->length] = '\0';
    return 0;
}

text_ptr serialise(const json_t *json, size_t flags)
{
    return text_ptr(serialise_json(json, flags));
}

// What keep_until_exit() holds, by kind.
json_t *kept_objects[static_cast<size_t>(kept_object::count)] = {};

// Headers go out only once the body text exists, so a failure never leaves a partial header.
// `allow`, when not NULL, goes out as an Allow header right after the status.
void write_response(const char *status, const char *allow, const char *body)
{
    write_answer(content_type, status, allow, body);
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

// The error envelope with `allow` as its Allow header, or the fixed body when it cannot be made.
void write_error(const char *status, const char *allow, int code, const char *message,
                 const char *context)
{
    json_t *envelope = json_pack("{s:s, s: {s:i s:s} }", "apiVersion", api_version, "error", "code",
                                 code, "message", message);
    keep_until_exit(kept_object::error_envelope, envelope);
    if (envelope != nullptr && context != nullptr)
        (void)json_object_set_new(envelope, "context", json_string(context));
    text_ptr text(envelope != nullptr ? serialise(envelope, JSON_PRESERVE_ORDER) : nullptr);

    if (text) {
        write_response(status, allow, text.get());
        return;
    }
    // Without a status the web server would report this internal error as 200 OK.
    write_response(fixed_error_status, nullptr, fixed_error_body);
}

} // namespace

void keep_until_exit(kept_object kind, json_t *object)
{
    json_t *&kept = kept_objects[static_cast<size_t>(kind)];
    json_decref(kept);
    kept = object;
}

char *serialise_json(const json_t *json, size_t flags)
{
    dump_buffer buffer = {nullptr, 0, 0, false};
    const int result = json_dump_callback(json, append_piece, &buffer, flags);
    if (result != 0 || buffer.failed) {
        release_json_text(buffer.text);
        return nullptr;
    }
    return buffer.text;
}

void release_json_text(char *text)
{
    if (text != nullptr)
        current_allocator().release(text);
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
    write_response(status, nullptr, text.get());
}

void send_error_response(const char *status, int code, const char *message, const char *context)
{
    write_error(status, nullptr, code, message, context);
}
