// The road of stream-metrics.cgi: answers GET and HEAD with the streams as Prometheus metrics.
#include "metrics/scrape.h"

#include "response/metrics.h"
#include "streams/collector.h"
#include "streams/system_bus.h"

#include <cstdlib>
#include <cstring>
#include <gio/gio.h>

namespace
{

enum class scrape_method { get, head, other };

// As the CGI layer reads it: request methods are case-sensitive (RFC 3875). The library offers
// no call that tells the method without reading a body, and a scrape has none.
scrape_method method_of(const char *method)
{
    if (method != nullptr && strcmp(method, "GET") == 0)
        return scrape_method::get;
    if (method != nullptr && strcmp(method, "HEAD") == 0)
        return scrape_method::head;
    return scrape_method::other;
}

} // namespace

int serve_scrape(void)
{
    const scrape_method method = method_of(getenv("REQUEST_METHOD"));
    if (method == scrape_method::other) {
        send_metrics_refusal(metrics_refusal::method_not_allowed, true);
        return 1;
    }
    const bool with_body = method == scrape_method::get;

    // The very connection the collector then gets (borrowed: it stays until the process exits).
    GDBusConnection *bus = system_bus(nullptr);
    scrape_facts facts = {};
    const name_owner owner = bus != nullptr ? service_name_owner(bus) : name_owner::unknown;
    // A bus that cannot be reached says nothing of the service: that is a fault of its own.
    facts.bus_reached = owner != name_owner::unknown;
    facts.service_running = owner == name_owner::owned;

    exposition found;
    open_exposition(&found);
    const gint64 start = g_get_monotonic_time();
    facts.collection = collect_all_streams(exposition_sink(&found));
    facts.collect_seconds = static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
    if (facts.collection.result == collection_result::not_kept) {
        close_exposition(&found);
        send_metrics_refusal(metrics_refusal::internal, with_body);
        return 1;
    }
    g_autofree gchar *text = exposition_text(found, facts);
    close_exposition(&found);
    send_exposition(text, with_body);
    return 0;
}
