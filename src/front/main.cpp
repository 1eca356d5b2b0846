// stream-status.cgi: answers one JSON API request per process, as a web server starts it.
#include "front/request.h"

int main()
{
    keep_stdout_for_the_response();
    return serve_request();
}
