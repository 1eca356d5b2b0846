// The CGI support library: request intake and response output for one CGI process.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Opaque request object; one per process, reclaimed by the process exit.
struct cgi_request;

// What a request must satisfy before its body is read.
//   word 0: the admitted request methods, a bit set of CGI_METHOD_*; 0 admits none.
//   word 1: intake flags; 0 = defaults (CONTENT_LENGTH bytes when given, else up to end of input).
//           No flag is defined yet; any other value is refused with CGI_ERROR_BAD_RESTRICTIONS.
//   word 2: the largest body in bytes; 0 = no limit.
//   word 3: reserved; must be 0, like word 1.
struct cgi_restrictions {
    uint32_t words[4];
};

enum : uint32_t {
    CGI_METHOD_GET = 1u << 0,
    CGI_METHOD_POST = 1u << 1,
    CGI_METHOD_PUT = 1u << 2,
    CGI_METHOD_DELETE = 1u << 3,
    CGI_METHOD_HEAD = 1u << 4,
};

// Return codes of the request side; 0 is success.
enum : int {
    CGI_ERROR_NO_MEMORY = 1,
    CGI_ERROR_BAD_RESTRICTIONS = 2,
    CGI_ERROR_METHOD_NOT_ADMITTED = 3,
    CGI_ERROR_BODY_TOO_LARGE = 4,
    CGI_ERROR_BAD_CONTENT_LENGTH = 5,
    CGI_ERROR_SHORT_BODY = 6,
    CGI_ERROR_READ_FAILED = 7,
    CGI_ERROR_NOT_READ = 8,
};

// Reads the CGI environment and the body under the restrictions; stores a request on success.
int cgi_request_read_restricted(cgi_request **request, const cgi_restrictions *restrictions);

// Checks the request that was read; 0 when it can be handed out.
int cgi_request_parse(cgi_request *request);

// The body as a NUL-terminated string, valid until the process exits. A NUL byte inside the body
// ends the string early; CONTENT_LENGTH, when given, tells the whole length.
const char *cgi_request_get_data(const cgi_request *request);

// The response side writes to standard output; each returns non-zero when the write fails.
// A header value holding CR or LF is refused and nothing is written. Each cgi_response_print
// appends to what has gone out, so it also writes further header lines before the blank line.
int cgi_response_print_content_type(const char *content_type);
int cgi_response_print_status(const char *status);
int cgi_response_print_content_length(size_t length);
int cgi_response_print_crlf(void);
int cgi_response_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
}
