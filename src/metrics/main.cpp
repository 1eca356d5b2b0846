// stream-metrics.cgi: answers one Prometheus scrape of the streams per process.
#include "front/request.h"
#include "metrics/scrape.h"

int main()
{
    keep_stdout_for_the_response();
    return serve_scrape();
}
