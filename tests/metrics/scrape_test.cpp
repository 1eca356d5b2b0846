// The built stream-metrics.cgi against a private bus and the simulator: the exposition byte for
// byte, HEAD, 405, and every failure of the bus as stream_status_up 0.
#include "metrics/scrape_run.h"
#include "streams/checks.h"
#include "support/log_messages.h"
#include "support/service_fixture.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <syslog.h>
#include <vector>

namespace
{

const char *const exposition_type = "text/plain; version=0.0.4; charset=utf-8";

// The collection time an exposition reports, or -1 when it reports none.
double collect_seconds_of(const cgi_response &r)
{
    const std::map<std::string, std::string> samples = samples_of(r.body);
    const auto found = samples.find("stream_status_collect_seconds");
    return found != samples.end() ? g_ascii_strtod(found->second.c_str(), nullptr) : -1;
}

// Runs the metrics program as run_metrics() does; an exposition's collection time must lie
// within the time the whole run took, as measured here.
cgi_response timed_scrape(const std::string &method, const std::string &bus_address, int timeout_ms)
{
    const gint64 start = g_get_monotonic_time();
    cgi_response r = run_metrics(method, bus_address, timeout_ms);
    const double request_seconds =
        static_cast<double>(g_get_monotonic_time() - start) / G_USEC_PER_SEC;
    const double collect_seconds = collect_seconds_of(r);
    if (samples_of(r.body).count("stream_status_collect_seconds") != 0) {
        EXPECT_GE(collect_seconds, 0.0) << r.body;
        EXPECT_LE(collect_seconds, request_seconds)
            << "the whole request took " << request_seconds << " s";
    }
    return r;
}

class Scrape : public service_test
{
  protected:
    // One scrape against the private bus; each line logged must be one of the program's.
    cgi_response scrape(const std::string &method = "GET", int timeout_ms = 20000)
    {
        cgi_response r = timed_scrape(method, bus.address, timeout_ms);
        expect_program_messages(r.log);
        return r;
    }
};

// Checks the header fields and exit status of a whole exposition.
void expect_exposition(const cgi_response &r)
{
    EXPECT_FALSE(r.process.timed_out);
    EXPECT_EQ(r.process.exit_status, 0) << r.process.err;
    ASSERT_TRUE(r.well_formed) << r.process.out;
    EXPECT_EQ(r.header_lines, (std::vector<std::string>{
                                  std::string("Content-Type: ") + exposition_type, "Status: 200 OK",
                                  "Content-Length: " + std::to_string(r.body.size())}));
}

// The exposition when the streams could not be asked for: up 0 and nothing about the streams;
// whether the service runs only where the bus was reached to say so.
std::string up_zero_exposition(bool bus_reached, bool service_running)
{
    std::string text = std::string("# HELP stream_status_up 1 when the streaming service's "
                                   "streams could be asked for, else 0.\n"
                                   "# TYPE stream_status_up gauge\n"
                                   "stream_status_up 0\n"
                                   "# HELP stream_status_bus_reached 1 when the system bus could "
                                   "be reached and answered, else 0.\n"
                                   "# TYPE stream_status_bus_reached gauge\n"
                                   "stream_status_bus_reached ") +
                       (bus_reached ? "1" : "0") + "\n";
    if (bus_reached) {
        text += std::string("# HELP stream_status_service_running 1 when the streaming "
                            "service's bus name has an owner, else 0.\n"
                            "# TYPE stream_status_service_running gauge\n"
                            "stream_status_service_running ") +
                (service_running ? "1" : "0") + "\n";
    }
    return text +
           "# HELP stream_status_collect_seconds Seconds the collection of the streams took.\n"
           "# TYPE stream_status_collect_seconds gauge\n"
           "stream_status_collect_seconds T\n";
}

// Four streams: the defaults; one of other words with hostile text in its path; one without
// direction's companions media and state, nor a path; one whose mime a check refuses.
const char *const fixture_streams = R"([
    {"name": "a"},
    {"name": "b", "properties": {"id": 2, "direction": "INCOMING", "media": "AUDIO",
     "mime": "audio/x-opus", "state": "PAUSED", "transport_protocol": "TCP",
     "multicast": true, "encrypted": true, "path": "/in \"quoted\" C:\\media\nline caf\u00e9"}},
    {"name": "c", "properties": {"id": 3, "media": null, "state": null, "path": null,
     "multicast": null}},
    {"name": "d", "properties": {"id": 4, "mime": "text/html\"} 1\nforged 1"}}
])";

// The stream_info series of the kept streams, by object path.
const std::map<std::string, std::string> fixture_info = {
    {"/com/velko/Streamer/RTP/StreamProperties/a",
     R"(stream_status_stream_info{object="/com/velko/Streamer/RTP/StreamProperties/a",id="1",)"
     R"(path="/media/video",direction="outgoing",media="video",mime="video/x-h264",)"
     R"(state="playing",transport="UDP",multicast="false",encrypted="false"} 1)"},
    {"/com/velko/Streamer/RTP/StreamProperties/b",
     R"(stream_status_stream_info{object="/com/velko/Streamer/RTP/StreamProperties/b",id="2",)"
     R"(path="/in \"quoted\" C:\\media\nline café",direction="incoming",media="audio",)"
     R"(mime="audio/x-opus",state="paused",transport="TCP",multicast="true",)"
     R"(encrypted="true"} 1)"},
    {"/com/velko/Streamer/RTP/StreamProperties/c",
     R"(stream_status_stream_info{object="/com/velko/Streamer/RTP/StreamProperties/c",id="3",)"
     R"(path="",direction="outgoing",media="",mime="video/x-h264",state="",transport="UDP",)"
     R"(multicast="",encrypted="false"} 1)"},
};

TEST_F(Scrape, WritesTheExpositionOfAFixture)
{
    publish(fixture_streams);
    const cgi_response r = scrape();
    expect_exposition(r);
    std::string info;
    for (const std::string &path : client_order()) {
        if (fixture_info.count(path) != 0)
            info += fixture_info.at(path) + "\n";
    }
    EXPECT_EQ(without_collect_time(r.body),
              "# HELP stream_status_up 1 when the streaming service's streams could be asked "
              "for, else 0.\n"
              "# TYPE stream_status_up gauge\n"
              "stream_status_up 1\n"
              "# HELP stream_status_bus_reached 1 when the system bus could be reached and "
              "answered, else 0.\n"
              "# TYPE stream_status_bus_reached gauge\n"
              "stream_status_bus_reached 1\n"
              "# HELP stream_status_service_running 1 when the streaming service's bus name has "
              "an owner, else 0.\n"
              "# TYPE stream_status_service_running gauge\n"
              "stream_status_service_running 1\n"
              "# HELP stream_status_streams Streams the service reports, by direction, media and "
              "state.\n"
              "# TYPE stream_status_streams gauge\n"
              "stream_status_streams{direction=\"outgoing\",media=\"audio\",state=\"playing\"} 0\n"
              "stream_status_streams{direction=\"outgoing\",media=\"audio\",state=\"paused\"} 0\n"
              "stream_status_streams{direction=\"outgoing\",media=\"metadata\",state=\"playing\"} "
              "0\n"
              "stream_status_streams{direction=\"outgoing\",media=\"metadata\",state=\"paused\"} "
              "0\n"
              "stream_status_streams{direction=\"outgoing\",media=\"video\",state=\"playing\"} 1\n"
              "stream_status_streams{direction=\"outgoing\",media=\"video\",state=\"paused\"} 0\n"
              "stream_status_streams{direction=\"outgoing\",media=\"\",state=\"\"} 1\n"
              "stream_status_streams{direction=\"incoming\",media=\"audio\",state=\"playing\"} 0\n"
              "stream_status_streams{direction=\"incoming\",media=\"audio\",state=\"paused\"} 1\n"
              "stream_status_streams{direction=\"incoming\",media=\"metadata\",state=\"playing\"} "
              "0\n"
              "stream_status_streams{direction=\"incoming\",media=\"metadata\",state=\"paused\"} "
              "0\n"
              "stream_status_streams{direction=\"incoming\",media=\"video\",state=\"playing\"} 0\n"
              "stream_status_streams{direction=\"incoming\",media=\"video\",state=\"paused\"} 0\n"
              "# HELP stream_status_stream_info One series of value 1 for each stream the service "
              "reports.\n"
              "# TYPE stream_status_stream_info gauge\n" +
                  info +
                  "# HELP stream_status_rejected_streams Streams left out of this scrape because "
                  "a check refused a value.\n"
                  "# TYPE stream_status_rejected_streams gauge\n"
                  "stream_status_rejected_streams 1\n"
                  "# HELP stream_status_collect_seconds Seconds the collection of the streams "
                  "took.\n"
                  "# TYPE stream_status_collect_seconds gauge\n"
                  "stream_status_collect_seconds T\n");
    // The refused stream is logged as the JSON API logs it.
    EXPECT_TRUE(logged_containing(r, LOG_ERR, " is not a valid value for mime"));
    // The streams counted are the streams the JSON API reports, the keyless one included.
    EXPECT_EQ(family_sum(r.body, "stream_status_streams"),
              static_cast<long>(json_array_size(streams_of(get_all_streams()).get())));
}

TEST_F(Scrape, ReportsZerosForEveryCombinationWhenTheServiceIsNotRunning)
{
    const cgi_response r = scrape();
    expect_exposition(r);
    const std::map<std::string, std::string> samples = samples_of(r.body);
    EXPECT_EQ(samples.at("stream_status_up"), "1");
    EXPECT_EQ(samples.at("stream_status_bus_reached"), "1");
    EXPECT_EQ(samples.at("stream_status_service_running"), "0");
    EXPECT_EQ(samples.at("stream_status_rejected_streams"), "0");
    size_t series = 0;
    for (const auto &sample : samples) {
        if (sample.first.rfind("stream_status_streams{", 0) == 0) {
            series++;
            EXPECT_EQ(sample.second, "0") << sample.first;
        }
        EXPECT_NE(sample.first.rfind("stream_status_stream_info", 0), 0u) << sample.first;
    }
    // One series for each combination of the words the three checks allow.
    EXPECT_EQ(series, direction_words.count * media_words.count * state_words.count);
    EXPECT_TRUE(logged_nothing(r));
}

TEST_F(Scrape, AnswersHeadWithTheFieldsOfGetAndNoBody)
{
    publish("[{}]");
    const cgi_response get = scrape("GET");
    const cgi_response head = scrape("HEAD");
    expect_exposition(get);
    EXPECT_EQ(head.process.exit_status, 0);
    EXPECT_TRUE(head.well_formed) << head.process.out;
    // The collection time may differ in its digits, never in its length.
    EXPECT_EQ(head.header_lines, get.header_lines);
    EXPECT_EQ(head.body, "");
}

TEST_F(Scrape, RefusesEveryOtherMethodWith405AndTouchesNoBus)
{
    publish("[{}]");
    const std::string body = "Method Not Allowed: the metrics answer GET and HEAD\n";
    for (const char *method : {"POST", "PUT", "DELETE", "OPTIONS", "get", ""}) {
        SCOPED_TRACE(std::string("method '") + method + "'");
        const cgi_response r = scrape(method);
        EXPECT_EQ(r.process.exit_status, 1);
        ASSERT_TRUE(r.well_formed) << r.process.out;
        EXPECT_EQ(r.header_lines,
                  (std::vector<std::string>{"Content-Type: text/plain; charset=utf-8",
                                            "Status: 405 Method Not Allowed", "Allow: GET, HEAD",
                                            "Content-Length: " + std::to_string(body.size())}));
        EXPECT_EQ(r.body, body);
        EXPECT_TRUE(logged_nothing(r));
    }
}

// Each way the bus can fail the JSON API with error 1100 is stream_status_up 0 here, still in
// a 200 answer, and logged alike.
struct bus_failure {
    const char *name;
    bus_policy policy;
    std::vector<std::string> simulator_args; // empty: no simulator
    bool no_bus;
    bool service_running;
    const char *logged; // a part of the line both programs log
};

const bus_failure bus_failures[] = {
    {"no bus", bus_policy::open, {}, true, false, "failed to get d-bus connection"},
    {"the bus refuses the call",
     bus_policy::refuses_streamer,
     {"--fault", "none"},
     false,
     true,
     "org.freedesktop.DBus.Error.AccessDenied"},
    {"no object manager",
     bus_policy::open,
     {"--fault", "no-manager"},
     false,
     true,
     "failed to get om client"},
    {"the service answers an error",
     bus_policy::open,
     {"--fault", "error"},
     false,
     true,
     "com.velko.Streamer.Error.Busy"},
    {"the service exits during the call",
     bus_policy::open,
     {"--fault", "exit-on-call"},
     false,
     true,
     "failed to get om client"},
};

// The case's name in test listings, rather than its bytes.
void PrintTo(const bus_failure &c, std::ostream *out)
{
    *out << c.name;
}

class ScrapeBusFaults : public Scrape, public testing::WithParamInterface<bus_failure>
{
};

TEST_P(ScrapeBusFaults, ReportUpZeroWhereTheApiAnswersInternalError)
{
    const bus_failure &c = GetParam();
    if (c.policy != bus_policy::open) {
        stop_private_bus(&bus);
        ASSERT_TRUE(start_private_bus(&bus, c.policy));
    }
    if (!c.simulator_args.empty())
        publish("[{}]", c.simulator_args);
    const std::string address =
        c.no_bus ? "unix:path=" + bus.directory + "/no-bus-here" : bus.address;
    const cgi_response r = timed_scrape("GET", address, 20000);
    expect_program_messages(r.log);
    expect_exposition(r);
    EXPECT_EQ(without_collect_time(r.body), up_zero_exposition(!c.no_bus, c.service_running));
    EXPECT_TRUE(logged_containing(r, LOG_ERR, c.logged)) << r.process.err;

    // The JSON API answers this case with error 1100 (a simulator that exits on the call is
    // started afresh for it).
    if (c.simulator_args.size() == 2 && c.simulator_args[1] == "exit-on-call") {
        stop_simulator(&simulator);
        publish("[{}]", c.simulator_args);
    }
    cgi_call call;
    call.body = request_body("1.0", "getAllStreams", "ctx");
    call.bus_address = address;
    const cgi_response api = run_cgi(call);
    expect_internal_error(api);
    EXPECT_TRUE(logged_containing(api, LOG_ERR, c.logged));
}

INSTANTIATE_TEST_SUITE_P(Each, ScrapeBusFaults, testing::ValuesIn(bus_failures),
                         [](const testing::TestParamInfo<bus_failure> &info) {
                             std::string name;
                             for (const char *at = info.param.name; *at != '\0'; at++)
                                 name += g_ascii_isalnum(*at) ? *at : '_';
                             return name;
                         });

// A hung service: the scrape waits out GLib's 25 s call timeout, then answers up 0.
TEST_F(Scrape, ReportsUpZeroAfterGLibsCallTimeoutWhenTheServiceNeverAnswers)
{
    publish("[{}]", {"--fault", "never-answer"});
    const cgi_response r = scrape("GET", 90000);
    expect_exposition(r);
    EXPECT_EQ(without_collect_time(r.body), up_zero_exposition(true, true));
    EXPECT_TRUE(logged_containing(r, LOG_ERR, "Timeout was reached")) << r.process.err;
    // GLib's call timeout is 25 s: the collection waited it out, and not much longer.
    EXPECT_GE(collect_seconds_of(r), 24.0);
    EXPECT_LT(collect_seconds_of(r), 30.0);
}

} // namespace
