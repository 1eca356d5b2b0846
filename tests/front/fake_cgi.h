// A CGI support library double whose results each test sets, to reach every intake outcome.
#pragma once

#include <string>

struct fake_cgi_results {
    int read_code = 0;
    int parse_code = 0;
    bool has_body = true;
    std::string body;
};

// What the next calls into the CGI library return; reset by each test.
extern fake_cgi_results fake_cgi;
