// The request side answers as `fake_cgi` says; the response side prints as the real one does.
#include "front/fake_cgi.h"

#include "cgi/cgi.h"

#include <cstdarg>
#include <cstdio>

fake_cgi_results fake_cgi;

namespace
{
cgi_request *const fake_request = reinterpret_cast<cgi_request *>(&fake_cgi);
}

int cgi_request_read_restricted(cgi_request **request, const cgi_restrictions *restrictions)
{
    // The program admits POST alone and limits the body to 256 bytes.
    if (restrictions->words[0] != CGI_METHOD_POST || restrictions->words[2] != 256)
        return 99;
    if (fake_cgi.read_code == 0)
        *request = fake_request;
    return fake_cgi.read_code;
}

int cgi_request_parse(cgi_request *request)
{
    return request == fake_request ? fake_cgi.parse_code : 98;
}

const char *cgi_request_get_data(const cgi_request *)
{
    return fake_cgi.has_body ? fake_cgi.body.c_str() : nullptr;
}

int cgi_response_print_content_type(const char *content_type)
{
    return printf("Content-Type: %s\r\n", content_type) < 0;
}

int cgi_response_print_status(const char *status)
{
    return printf("Status: %s\r\n", status) < 0;
}

int cgi_response_print_content_length(size_t length)
{
    return printf("Content-Length: %zu\r\n", length) < 0;
}

int cgi_response_print_crlf(void)
{
    return printf("\r\n") < 0;
}

int cgi_response_print(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int written = vfprintf(stdout, format, args);
    va_end(args);
    return written < 0;
}
