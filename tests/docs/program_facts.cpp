// Prints what the program does, as JSON, for the check of the documents' other facts: the exit
// status of each method as dispatch_request returns it, and the exposition of one scrape.
// Both come from running the program's own code, so that the check compares what a client gets.
#include "front/request-private.h"
#include "front/versions.h"
#include "response/metrics.h"

#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace
{

[[noreturn]] void fail(const char *why)
{
    fprintf(stderr, "program_facts: %s\n", why);
    exit(2);
}

// The exit status of one request with these members, its answer thrown away.
int exit_status_of(const char *api_version, const char *method)
{
    (void)fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int nowhere = open("/dev/null", O_WRONLY);
    if (saved < 0 || nowhere < 0 || dup2(nowhere, STDOUT_FILENO) < 0)
        fail("cannot send standard output away");
    const int status = dispatch_request({api_version, nullptr, method});
    (void)fflush(stdout);
    (void)dup2(saved, STDOUT_FILENO);
    (void)close(saved);
    (void)close(nowhere);
    return status;
}

// Each method of the dispatch table with the exit status of an accepted call of it.
json_t *method_exit_statuses()
{
    json_t *statuses = json_object();
    for (size_t index = 0; index < dispatch_row_count; index++) {
        const dispatch_row &row = dispatch_table[index];
        if (row.method != nullptr && row.version == version_match::accepted)
            json_object_set_new(statuses, row.method,
                                json_integer(exit_status_of(API_VERSION, row.method)));
    }
    return statuses;
}

// The exit statuses of the requests no method row answers: an unknown method, no method, a
// version the program does not speak. The documents give them one status, so they must agree.
json_t *other_exit_status()
{
    const int unknown = exit_status_of(API_VERSION, "noSuchMethod");
    if (exit_status_of(API_VERSION, nullptr) != unknown ||
        exit_status_of("0.9", "noSuchMethod") != unknown)
        fail("the requests no method answers exit with different statuses");
    return json_integer(unknown);
}

// The exposition of a scrape that found one stream without any key: every family and label.
json_t *one_scrape()
{
    exposition found;
    open_exposition(&found);
    const stream_sink sink = exposition_sink(&found);
    // The sink takes the stream's reference.
    if (!sink.keep(sink.state, "/stream", json_object()))
        fail("the exposition does not keep a stream");
    const scrape_facts facts = {true, true, {collection_result::collected, 0}, 0.0};
    gchar *text = exposition_text(found, facts);
    json_t *shown = json_string(text);
    g_free(text);
    close_exposition(&found);
    return shown;
}

} // namespace

int main()
{
    // getAllStreams asks the bus: with none there, it answers 1100 at once, which exits as a
    // dispatched getAllStreams does.
    if (setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/program-facts", 1) != 0)
        fail("cannot set the bus address");
    json_t *facts = json_pack("{s:o, s:o, s:o}", "method_exit_statuses", method_exit_statuses(),
                              "other_exit_status", other_exit_status(), "exposition", one_scrape());
    if (facts == nullptr || json_dumpf(facts, stdout, JSON_INDENT(2)) != 0)
        fail("cannot write the facts");
    json_decref(facts);
    putchar('\n');
    return 0;
}
