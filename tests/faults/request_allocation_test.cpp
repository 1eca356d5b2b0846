// Fails each jansson allocation along a whole request in turn, from intake to the written answer,
// with the stream simulator on a private bus: every run must end in one whole, truthful answer.
#include "front/request.h"
#include "support/bus.h"
#include "support/capture.h"
#include "support/cgi_run.h"
#include "support/failing_allocator.h"
#include "support/log_messages.h"
#include "support/service_fixture.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace
{

// The simulator's fixture for `streams` over the shared default row.
std::string fixture_of(const std::string &streams)
{
    return std::string(R"({"defaults": )") + default_stream + R"(, "streams": )" + streams + "}";
}

// Two streams; the first with a two-entry dictionary.
const std::string two_streams = R"([{"properties": {"options": {"fps": "30", "gop": "60"}}},
    {"properties": {"id": 2, "media": "AUDIO", "mime": "audio/x-opus"}}])";

// One more stream than jansson's array holds before it grows, so that an append can fail.
const std::string nine_streams = [] {
    std::string streams = "[";
    for (int id = 1; id <= 9; id++)
        streams += (id == 1 ? "" : ", ") + std::string(R"({"properties": {"id": )") +
                   std::to_string(id) + "}}";
    return streams + "]";
}();

// The lines failed allocations along "getAllStreams" of the two streams must reach, each at its
// priority: a stream's key that cannot be set is an error, a dictionary's entry only a notice.
const std::vector<std::pair<int, std::string>> two_streams_lines = [] {
    std::vector<std::pair<int, std::string>> lines = {
        {LOG_ERR, "could not create a stream property json object"},
        {LOG_ERR, "Failed to stream properties object"},
        {LOG_ERR, "Failed to get options stream properties object"},
        {LOG_INFO, "could not set fps in JSON object"},
        {LOG_INFO, "could not set gop in JSON object"},
        {LOG_ERR, "could not set stream array in data node"},
    };
    for (const char *key :
         {"destination_address", "destination_port", "direction", "encrypted", "id", "media",
          "mime", "multicast", "options", "path", "source_address", "source_port", "state",
          "stream_protocol", "transport_protocol", "user_agent"})
        lines.emplace_back(LOG_ERR, std::string("could not set ") + key + " in JSON object");
    return lines;
}();

const std::string internal_error_body =
    R"({"apiVersion": "1.0", "error": {"code": 1100, "message": "Internal error"}})";
const std::string internal_error_body_with_context =
    R"({"apiVersion": "1.0", "error": {"code": 1100, "message": "Internal error"}, "context": "ctx"})";

const std::string fixed_body =
    R"({"apiVersion": "1.0", "error": {"code": 1100, "message": "Internal error: Failed to generate specific error message"}})";

struct run_result {
    int exit_status;
    std::string status;
    std::string body;
    bool well_formed;
    std::string log;
};

// One request through serve_request, body on standard input, syslog captured to a file.
run_result serve(const std::string &body, const std::string &log_path)
{
    setenv("REQUEST_METHOD", "POST", 1);
    setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
    setenv("SYSLOG_CAPTURE_FILE", log_path.c_str(), 1);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], body.data(), body.size()), ssize_t(body.size()));
    close(fds[1]);
    const int saved_stdin = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    unlink(log_path.c_str());

    run_result result{};
    const std::string out = captured_stdout([&] { result.exit_status = serve_request(); });
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);

    const std::string prefix = "Content-Type: application/json\r\nStatus: ";
    const size_t status_end = out.find("\r\n", prefix.size());
    const size_t head_end = out.find("\r\n\r\n");
    if (out.compare(0, prefix.size(), prefix) == 0 && status_end != std::string::npos &&
        head_end != std::string::npos) {
        result.status = out.substr(prefix.size(), status_end - prefix.size());
        result.body = out.substr(head_end + 4);
        result.well_formed =
            out.compare(status_end, std::string::npos,
                        "\r\nContent-Length: " + std::to_string(result.body.size()) + "\r\n\r\n" +
                            result.body) == 0;
    }
    std::ifstream log(log_path);
    result.log.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    return result;
}

// An answer every run may end in, whatever failed: error 1100 with or without the context, the
// fixed body, or "Invalid JSON" when the parse itself could not allocate (it keeps no error
// record, so it cannot tell the two apart).
bool is_fallback(const run_result &r, int expected_exit)
{
    if (r.status == "500 Internal Server Error") {
        return r.exit_status == expected_exit &&
               (r.body == fixed_body || r.body == internal_error_body_with_context ||
                r.body == internal_error_body);
    }
    if (r.status == "400 Bad Request") {
        return r.exit_status == 1 &&
               r.body ==
                   R"({"apiVersion": "1.0", "error": {"code": 2101, "message": "Invalid JSON"}})";
    }
    return false;
}

class RequestAllocationFaults : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(start_private_bus(&bus));
        // Set before this process first connects, so GLib's cached system bus is this one.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
        log_path = bus.directory + "/syslog";
    }

    void publish(const std::string &streams)
    {
        ASSERT_TRUE(start_simulator(
            bus, write_file(bus.directory, "fixture.json", fixture_of(streams)), &simulator));
    }

    // Checks that the runs of sweep() logged each of `lines` at its priority.
    void expect_logged(const std::vector<std::pair<int, std::string>> &lines)
    {
        for (const auto &line : lines)
            EXPECT_EQ(logged_lines.count(line), 1u) << line.first << " " << line.second;
    }
    void TearDown() override
    {
        restore_jansson_allocator();
        stop_simulator(&simulator);
        stop_private_bus(&bus);
    }

    // Counts the allocations of a run that fails none, then fails each of them in turn: every
    // run must end in the undisturbed answer, error 1100 or the fixed body (or "Invalid JSON"
    // when the parse itself could not allocate), with only the program's own log lines.
    // Two losses come from jansson, not the program, and are accepted only as exact answers:
    // a failed json_unpack of a member, which the program reads as "absent", answers as the
    // request without that member; and jansson 2.14's lexer, when growing its text buffer fails,
    // silently drops that byte, so the answer is the one of the body without that byte.
    // Returns the points tried.
    long sweep(const std::string &body, const std::vector<std::string> &without_one,
               int expected_exit)
    {
        std::vector<std::string> damaged = without_one;
        for (size_t i = 0; i < body.size(); i++)
            damaged.push_back(body.substr(0, i) + body.substr(i + 1));
        std::vector<run_result> member_lost;
        for (const std::string &shorter : damaged)
            member_lost.push_back(serve(shorter, log_path));
        fail_jansson_allocation(0);
        const run_result reference = serve(body, log_path);
        const long total = jansson_allocation_count();
        long lost_answers = 0;
        EXPECT_TRUE(reference.well_formed);
        EXPECT_EQ(reference.status, "200 OK");
        EXPECT_EQ(reference.exit_status, expected_exit);
        json_ptr reference_body(json_loads(reference.body.c_str(), 0, nullptr), json_decref);
        EXPECT_TRUE(reference_body) << reference.body;
        for (long n = 1; n <= total; n++) {
            SCOPED_TRACE("failing allocation " + std::to_string(n) + " of " +
                         std::to_string(total));
            fail_jansson_allocation(n);
            const run_result r = serve(body, log_path);
            fail_jansson_allocation(0); // the checks allocate too
            EXPECT_TRUE(r.well_formed) << r.status << "\n" << r.body;
            const std::vector<syslog_line> log = parse_syslog_lines(r.log);
            expect_program_messages(log);
            for (const syslog_line &line : log)
                logged_lines.insert({line.priority, line.message});
            bool lost_a_member = false;
            for (const run_result &lost : member_lost)
                lost_a_member |= lost.status == r.status && lost.body == r.body &&
                                 lost.exit_status == r.exit_status;
            if (r.status == "200 OK" && r.body == reference.body) {
                EXPECT_EQ(r.exit_status, expected_exit);
            } else if (lost_a_member) {
                lost_answers++;
            } else if (r.status == "200 OK") {
                ADD_FAILURE() << "a success other than the undisturbed one:\n" << r.body;
            } else {
                EXPECT_TRUE(is_fallback(r, expected_exit)) << r.status << "\n" << r.body;
                // Every answer the program sends is valid JSON, or the fixed body.
                json_ptr parsed(json_loads(r.body.c_str(), 0, nullptr), json_decref);
                EXPECT_TRUE(parsed) << r.body;
            }
            if (HasFailure())
                break;
        }
        restore_jansson_allocator();
        printf("%s: %ld allocation points tried, %ld answered as a request with a member or a "
               "byte lost\n",
               body.c_str(), total, lost_answers);
        return total;
    }

    private_bus bus;
    simulator_process simulator;
    std::string log_path;
    std::set<std::pair<int, std::string>> logged_lines; // by the runs of sweep()
};

TEST_F(RequestAllocationFaults, EveryFailedAllocationOfGetAllStreamsEndsInOneTruthfulAnswer)
{
    publish(two_streams);
    const long tried = sweep(request_body("1.0", "getAllStreams", "ctx"),
                             {request_body("", "getAllStreams", "ctx"),
                              request_body("1.0", "getAllStreams"), request_body("1.0", "", "ctx")},
                             0);
    EXPECT_GT(tried, 20);
    expect_logged(two_streams_lines);
}

TEST_F(RequestAllocationFaults, EveryFailedAppendOfAStreamEndsInOneTruthfulAnswer)
{
    publish(nine_streams);
    (void)sweep(request_body("1.0", "getAllStreams", "ctx"),
                {request_body("", "getAllStreams", "ctx"), request_body("1.0", "getAllStreams"),
                 request_body("1.0", "", "ctx")},
                0);
    expect_logged({{LOG_ERR, "could not set stream properties in 'stream' array"}});
}

TEST_F(RequestAllocationFaults, EveryFailedAllocationOfGetSupportedVersionsEndsInOneAnswer)
{
    publish(two_streams);
    const long tried =
        sweep(request_body("", "getSupportedVersions", "ctx"),
              {request_body("", "getSupportedVersions"), request_body("", "", "ctx")}, 1);
    EXPECT_GT(tried, 5);
}

} // namespace
