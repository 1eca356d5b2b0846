// Writes one whole CGI answer through the CGI layer.
#include "response/answer.h"

#include "cgi/cgi.h"

#include <cstring>

void write_answer(const char *content_type, const char *status, const char *allow, const char *body,
                  bool with_body)
{
    (void)cgi_response_print_content_type(content_type);
    (void)cgi_response_print_status(status);
    // This goes out as raw text, without the CR/LF check of the other header calls, so `allow`
    // must hold neither.
    if (allow != nullptr)
        (void)cgi_response_print("Allow: %s\r\n", allow);
    (void)cgi_response_print_content_length(strlen(body));
    (void)cgi_response_print_crlf();
    // The "%s" keeps percent signs in the body from being read as conversions.
    if (with_body)
        (void)cgi_response_print("%s", body);
}
