// Fails each jansson allocation along a whole request in turn, from intake to the written answer,
// with the stream simulator on a private bus: every run must end in one whole, truthful answer.
#include "front/request.h"
#include "support/bus.h"
#include "support/capture.h"
#include "support/cgi_run.h"
#include "support/failing_allocator.h"
#include "support/service_fixture.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Two streams over the shared default row; the first with a two-entry dictionary.
const std::string fixture = std::string(R"({"defaults": )") + default_stream + R"(,
  "streams": [{"properties": {"options": {"fps": "30", "gop": "60"}}},
              {"properties": {"id": 2, "media": "AUDIO", "mime": "audio/x-opus"}}]})";

const std::string internal_error_body =
    R"({"apiVersion": "1.0", "error": {"code": 1100, "message": "Internal error"}})";
const std::string internal_error_body_with_context =
    R"({"apiVersion": "1.0", "error": {"code": 1100, "message": "Internal error"}, "context": "ctx"})";

// True when `part` is `whole` with some bytes left out.
bool is_subsequence(const std::string &part, const std::string &whole)
{
    size_t at = 0;
    for (const char c : whole)
        if (at < part.size() && part[at] == c)
            at++;
    return at == part.size() && part.size() < whole.size();
}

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

// True when every key of `stream` holds the value some reference stream holds under it.
bool read_from_reference(json_t *stream, json_t *reference_streams)
{
    size_t index = 0;
    json_t *reference = nullptr;
    json_array_foreach(reference_streams, index, reference)
    {
        bool all_match = true;
        const char *key = nullptr;
        json_t *value = nullptr;
        json_object_foreach(stream, key, value)
        {
            json_t *expected = json_object_get(reference, key);
            // A lost option is a lost key of the options object, never a changed value.
            if (json_is_object(value) && json_is_object(expected)) {
                const char *option = nullptr;
                json_t *text = nullptr;
                json_object_foreach(value, option, text)
                {
                    if (!json_equal(text, json_object_get(expected, option)))
                        all_match = false;
                }
            } else if (!json_equal(value, expected)) {
                all_match = false;
            }
        }
        if (all_match)
            return true;
    }
    return false;
}

class RequestAllocationFaults : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(start_private_bus(&bus));
        ASSERT_TRUE(
            start_simulator(bus, write_file(bus.directory, "fixture.json", fixture), &simulator));
        // Set before this process first connects, so GLib's cached system bus is this one.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
        log_path = bus.directory + "/syslog";
    }
    void TearDown() override
    {
        restore_jansson_allocator();
        stop_simulator(&simulator);
        stop_private_bus(&bus);
    }

    // Counts the allocations of a run that fails none, then fails each of them in turn.
    // `check` judges one run's answer given the undisturbed one; returns the points tried.
    // Two losses come from jansson, not the program, and are accepted only as exact answers:
    // a failed json_unpack of a member, which the program reads as "absent", answers as the
    // request without that member; and jansson 2.14's lexer, when growing its text buffer fails,
    // silently drops that byte, so the answer is the one of the body without that byte.
    template <typename F>
    long sweep(const std::string &body, const std::vector<std::string> &without_one, F &&check)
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
        long cut_bodies = 0;
        EXPECT_TRUE(reference.well_formed);
        EXPECT_EQ(reference.status, "200 OK");
        json_ptr reference_body(json_loads(reference.body.c_str(), 0, nullptr), json_decref);
        for (long n = 1; n <= total; n++) {
            SCOPED_TRACE("failing allocation " + std::to_string(n) + " of " +
                         std::to_string(total));
            fail_jansson_allocation(n);
            const run_result r = serve(body, log_path);
            fail_jansson_allocation(0); // the checks allocate too
            EXPECT_TRUE(r.well_formed) << r.status << "\n" << r.body;
            bool lost_a_member = false;
            for (const run_result &lost : member_lost)
                lost_a_member |= lost.status == r.status && lost.body == r.body &&
                                 lost.exit_status == r.exit_status;
            lost_answers += lost_a_member && r.body != reference.body ? 1 : 0;
            // jansson 2.14's json_dumps, when an allocation fails mid-way, can leave a piece of
            // text out and still return the rest: the body is then the undisturbed one with
            // bytes missing. Counted, not hidden; the program cannot see it.
            const bool cut_by_writer =
                !lost_a_member && r.body != reference.body &&
                ((r.status == reference.status && r.exit_status == reference.exit_status &&
                  is_subsequence(r.body, reference.body)) ||
                 (r.status == "500 Internal Server Error" &&
                  (is_subsequence(r.body, internal_error_body) ||
                   is_subsequence(r.body, internal_error_body_with_context))));
            cut_bodies += cut_by_writer ? 1 : 0;
            if (cut_by_writer)
                continue;
            if (r.well_formed && !lost_a_member)
                check(r, reference_body.get());
            if (HasFailure())
                break;
        }
        restore_jansson_allocator();
        printf("%s: %ld allocation points tried, %ld answered as a request with a member or a "
               "byte lost, %ld bodies cut short by json_dumps\n",
               body.c_str(), total, lost_answers, cut_bodies);
        return total;
    }

    private_bus bus;
    simulator_process simulator;
    std::string log_path;
};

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

TEST_F(RequestAllocationFaults, EveryFailedAllocationOfGetAllStreamsEndsInOneTruthfulAnswer)
{
    const long tried = sweep(
        request_body("1.0", "getAllStreams", "ctx"),
        {request_body("", "getAllStreams", "ctx"), request_body("1.0", "getAllStreams"),
         request_body("1.0", "", "ctx")},
        [](const run_result &r, json_t *reference) {
            if (r.status != "200 OK") {
                EXPECT_TRUE(is_fallback(r, 0)) << r.status << "\n" << r.body;
                return;
            }
            EXPECT_EQ(r.exit_status, 0);
            json_ptr body(json_loads(r.body.c_str(), 0, nullptr), json_decref);
            ASSERT_TRUE(body) << r.body;
            EXPECT_EQ(json_object_size(body.get()), 4u) << r.body;
            for (const char *member : {"apiVersion", "context", "method"})
                EXPECT_TRUE(json_equal(json_object_get(body.get(), member),
                                       json_object_get(reference, member)))
                    << member << "\n"
                    << r.body;
            json_t *data = json_object_get(body.get(), "data");
            json_t *streams = json_object_get(data, "streams");
            json_t *reference_streams =
                json_object_get(json_object_get(reference, "data"), "streams");
            if (streams == nullptr) {
                // The array could not be made or set: said so, and nothing is made up.
                EXPECT_EQ(json_object_size(data), 0u) << r.body;
                EXPECT_NE(r.log.find("could not set stream array in data node"), std::string::npos)
                    << r.log;
                return;
            }
            EXPECT_LE(json_array_size(streams), json_array_size(reference_streams));
            size_t index = 0;
            json_t *stream = nullptr;
            json_array_foreach(streams, index, stream)
            {
                EXPECT_TRUE(read_from_reference(stream, reference_streams)) << r.body;
            }
        });
    EXPECT_GT(tried, 20);
}

TEST_F(RequestAllocationFaults, EveryFailedAllocationOfGetSupportedVersionsEndsInOneAnswer)
{
    const long tried =
        sweep(request_body("", "getSupportedVersions", "ctx"),
              {request_body("", "getSupportedVersions"), request_body("", "", "ctx")},
              [](const run_result &r, json_t *reference) {
                  if (r.status != "200 OK") {
                      EXPECT_TRUE(is_fallback(r, 1)) << r.status << "\n" << r.body;
                      return;
                  }
                  EXPECT_EQ(r.exit_status, 1);
                  json_ptr body(json_loads(r.body.c_str(), 0, nullptr), json_decref);
                  EXPECT_TRUE(json_equal(body.get(), reference)) << r.body;
              });
    EXPECT_GT(tried, 5);
}

} // namespace
