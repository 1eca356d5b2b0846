// Our CGI/1.1 layer: reads the request from the CGI environment and writes the response to stdout.
#include "cgi/cgi.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

struct cgi_request {
    char *body; // NUL-terminated (a NUL inside ends the text early); lives until exit
    bool parsed;
};

namespace
{

struct method_bit {
    const char *name;
    uint32_t bit;
};

constexpr method_bit method_bits[] = {
    {"GET", CGI_METHOD_GET},       {"POST", CGI_METHOD_POST}, {"PUT", CGI_METHOD_PUT},
    {"DELETE", CGI_METHOD_DELETE}, {"HEAD", CGI_METHOD_HEAD},
};

bool method_admitted(const char *method, uint32_t admitted)
{
    if (method == nullptr)
        return false;
    for (const method_bit &entry : method_bits) {
        // RFC 3875 request methods are case-sensitive.
        if (strcmp(method, entry.name) == 0)
            return (admitted & entry.bit) != 0;
    }
    return false;
}

// Parses a plain decimal CONTENT_LENGTH; false on anything else. A number too large for size_t
// (on a 32-bit device from 4294967296 on) reads as SIZE_MAX: a body too large, not a bad length.
bool parse_content_length(const char *text, size_t *length)
{
    size_t value = 0;
    if (*text == '\0')
        return false;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        const size_t digit = static_cast<size_t>(*p - '0');
        value = value > (SIZE_MAX - digit) / 10 ? SIZE_MAX : value * 10 + digit;
    }
    *length = value;
    return true;
}

// Reads up to `wanted` bytes into `buffer`; returns the count read, or -1 on a read error.
ssize_t read_fully(char *buffer, size_t wanted)
{
    size_t got = 0;
    while (got < wanted) {
        const ssize_t n = read(STDIN_FILENO, buffer + got, wanted - got);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// How much of a refused announced body is read and dropped before answering. A web server that
// is still writing the body when the program exits sees a broken pipe and answers 502 instead of
// passing on the refusal; the servers in front cap bodies far below this. A body without a length
// is not drained: it may never end.
constexpr size_t refused_body_drain = size_t{64} * 1024;

// Reads and drops up to `most` bytes of the body (stopping early at its end or on an error).
void drain_body(size_t most)
{
    char sink[4096];
    while (most > 0) {
        const ssize_t got = read_fully(sink, most < sizeof sink ? most : sizeof sink);
        if (got <= 0)
            return;
        most -= static_cast<size_t>(got);
    }
}

int read_announced_body(size_t announced, size_t limit, cgi_request *request)
{
    if (limit != 0 && announced > limit) {
        drain_body(announced < refused_body_drain ? announced : refused_body_drain);
        return CGI_ERROR_BODY_TOO_LARGE;
    }
    // With no limit the largest length would leave no room for the terminating NUL.
    if (announced > SIZE_MAX - 1)
        return CGI_ERROR_BODY_TOO_LARGE;
    char *body = static_cast<char *>(malloc(announced + 1));
    if (body == nullptr)
        return CGI_ERROR_NO_MEMORY;
    const ssize_t got = read_fully(body, announced);
    if (got < 0) {
        free(body);
        return CGI_ERROR_READ_FAILED;
    }
    if (static_cast<size_t>(got) < announced) {
        free(body);
        return CGI_ERROR_SHORT_BODY;
    }
    body[announced] = '\0';
    request->body = body;
    return 0;
}

// Without CONTENT_LENGTH (a chunked request the server passes on as a stream) read to the end,
// refusing as soon as more than the limit has arrived.
int read_unannounced_body(size_t limit, cgi_request *request)
{
    // One byte past the limit shows that more has arrived, one more holds the NUL.
    if (limit > SIZE_MAX - 2)
        return CGI_ERROR_BODY_TOO_LARGE;
    size_t capacity = limit != 0 ? limit + 1 : 4096;
    size_t length = 0;
    char *body = static_cast<char *>(malloc(capacity + 1));
    if (body == nullptr)
        return CGI_ERROR_NO_MEMORY;
    for (;;) {
        if (length == capacity) {
            if (limit != 0) {
                free(body);
                return CGI_ERROR_BODY_TOO_LARGE;
            }
            // A body that the doubled buffer and its NUL cannot hold is too large to keep.
            if (capacity > (SIZE_MAX - 1) / 2) {
                free(body);
                return CGI_ERROR_BODY_TOO_LARGE;
            }
            char *larger = static_cast<char *>(realloc(body, capacity * 2 + 1));
            if (larger == nullptr) {
                free(body);
                return CGI_ERROR_NO_MEMORY;
            }
            body = larger;
            capacity *= 2;
        }
        const ssize_t got = read_fully(body + length, capacity - length);
        if (got < 0) {
            free(body);
            return CGI_ERROR_READ_FAILED;
        }
        if (got == 0)
            break;
        length += static_cast<size_t>(got);
    }
    if (limit != 0 && length > limit) {
        free(body);
        return CGI_ERROR_BODY_TOO_LARGE;
    }
    body[length] = '\0';
    request->body = body;
    return 0;
}

int write_all(const char *text, size_t length)
{
    if (length != 0 && fwrite(text, 1, length, stdout) != length)
        return -1;
    return fflush(stdout) == 0 ? 0 : -1;
}

int print_header(const char *name, const char *value)
{
    // A CR or LF would end the header early and let the rest pass for headers or body.
    if (strpbrk(value, "\r\n") != nullptr)
        return -1;
    if (printf("%s: %s\r\n", name, value) < 0)
        return -1;
    return fflush(stdout) == 0 ? 0 : -1;
}

} // namespace

int cgi_request_read_restricted(cgi_request **request, const cgi_restrictions *restrictions)
{
    if (request == nullptr || restrictions == nullptr)
        return CGI_ERROR_BAD_RESTRICTIONS;
    if (restrictions->words[1] != 0 || restrictions->words[3] != 0)
        return CGI_ERROR_BAD_RESTRICTIONS;
    if (!method_admitted(getenv("REQUEST_METHOD"), restrictions->words[0]))
        return CGI_ERROR_METHOD_NOT_ADMITTED;

    cgi_request *read = static_cast<cgi_request *>(calloc(1, sizeof(cgi_request)));
    if (read == nullptr)
        return CGI_ERROR_NO_MEMORY;

    const size_t limit = restrictions->words[2];
    const char *content_length = getenv("CONTENT_LENGTH");
    int code = 0;
    if (content_length != nullptr && *content_length != '\0') {
        size_t announced = 0;
        code = parse_content_length(content_length, &announced)
                   ? read_announced_body(announced, limit, read)
                   : CGI_ERROR_BAD_CONTENT_LENGTH;
    } else {
        code = read_unannounced_body(limit, read);
    }
    if (code != 0) {
        free(read);
        return code;
    }
    *request = read;
    return 0;
}

int cgi_request_parse(cgi_request *request)
{
    if (request == nullptr || request->body == nullptr)
        return CGI_ERROR_NOT_READ;
    request->parsed = true;
    return 0;
}

const char *cgi_request_get_data(const cgi_request *request)
{
    if (request == nullptr || !request->parsed)
        return nullptr;
    return request->body;
}

int cgi_response_print_content_type(const char *content_type)
{
    return print_header("Content-Type", content_type);
}

int cgi_response_print_status(const char *status)
{
    return print_header("Status", status);
}

int cgi_response_print_content_length(size_t length)
{
    char digits[24];
    snprintf(digits, sizeof digits, "%zu", length);
    return print_header("Content-Length", digits);
}

int cgi_response_print_crlf(void)
{
    return write_all("\r\n", 2);
}

int cgi_response_print(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // The analyser loses va_start across the C linkage of this variadic definition.
    const int written =
        vfprintf(stdout, format, args); // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
    if (written < 0)
        return -1;
    return fflush(stdout) == 0 ? 0 : -1;
}
