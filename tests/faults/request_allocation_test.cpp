// Fails each jansson allocation along a whole request in turn, from intake to the written answer,
// with the stream simulator on a private bus: every run must end in one whole, truthful answer,
// with the log line of the very allocation that failed, and without a leak.
#include "front/request.h"
#include "support/bus.h"
#include "support/crash_report.h"
#include "support/failing_allocator.h"
#include "support/log_messages.h"
#include "support/service_fixture.h"
#include "support/stream_keys.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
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

// Two streams; the first with a two-entry dictionary, the second with the default one.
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

// Longer than jansson's first lexer buffer (16 bytes), so that its growth can fail.
const std::string long_context = "ctx-0123456789abcdefghij";

const std::string internal_error_body =
    R"({"apiVersion": "1.0", "error": {"code": 1100, "message": "Internal error"}})";
const std::string internal_error_body_with_context =
    R"({"apiVersion": "1.0", "error": {"code": 1100, "message": "Internal error"}, "context": ")" +
    long_context + R"("})";
const std::string fixed_body =
    R"({"apiVersion": "1.0", "error": {"code": 1100, "message": "Internal error: Failed to generate specific error message"}})";

struct run_result {
    bool finished = false; // exited by itself, within the time, with no leak reported
    std::string ending;    // how it ended otherwise: a timeout, an exit status, a signal
    int exit_status = -1;  // what serve_request returned
    long allocations = 0;  // jansson's allocations during the run
    std::string status;
    std::string body;
    bool well_formed = false;
    std::string log;
};

// One request through `request` (serve_request) in a child process, failing jansson allocation
// `fail_at` (0: none), body on standard input, syslog captured to a file. The child exits as the
// program does, so a leak checker in it (LeakSanitizer, valgrind) reports what the run lost, and
// its report fails the run; the objects the program leaves to the exit on purpose are not lost.
// A child that dies of a signal leaves its backtrace and core file in `ending`.
run_result serve(const std::string &body, long fail_at, const std::string &log_path,
                 int (*request)() = serve_request)
{
    setenv("REQUEST_METHOD", "POST", 1);
    setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
    setenv("SYSLOG_CAPTURE_FILE", log_path.c_str(), 1);
    unlink(log_path.c_str());
    const int out = memfd_create("answer", 0);
    const int crash = memfd_create("crash", 0);
    int in[2];
    int result[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(result), 0);
    EXPECT_EQ(write(in[1], body.data(), body.size()), ssize_t(body.size()));
    close(in[1]);
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL); // a test that is killed takes its run with it
        dup2(in[0], STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        report_crashes_to(crash);
        fail_jansson_allocation(fail_at);
        const long status[2] = {request(), jansson_allocation_count()};
        restore_jansson_allocator();
        fflush(stdout);
        (void)!write(result[1], status, sizeof status);
        exit(0);
    }
    close(in[0]);
    close(result[1]);
    run_result r;
    long status[2] = {-1, 0};
    pollfd ready = {result[0], POLLIN, 0};
    const int limit_ms = 20000 * timeout_scale();
    const bool in_time = poll(&ready, 1, limit_ms) == 1;
    const bool answered = in_time && read(result[0], status, sizeof status) == sizeof status;
    if (!answered)
        kill(child, SIGKILL);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    close(result[0]);
    r.finished = answered && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
    if (!r.finished)
        r.ending = (in_time ? "" : "gave no result in " + std::to_string(limit_ms) + " ms: ") +
                   ending_of(child, wait_status, crash);
    close(crash);
    r.exit_status = static_cast<int>(status[0]);
    r.allocations = status[1];

    const std::string text = text_of(out);
    close(out);
    const std::string prefix = "Content-Type: application/json\r\nStatus: ";
    const size_t status_end = text.find("\r\n", prefix.size());
    const size_t head_end = text.find("\r\n\r\n");
    if (text.compare(0, prefix.size(), prefix) == 0 && status_end != std::string::npos &&
        head_end != std::string::npos) {
        r.status = text.substr(prefix.size(), status_end - prefix.size());
        r.body = text.substr(head_end + 4);
        r.well_formed = text.compare(status_end, std::string::npos,
                                     "\r\nContent-Length: " + std::to_string(r.body.size()) +
                                         "\r\n\r\n" + r.body) == 0;
    }
    std::ifstream log(log_path);
    r.log.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    return r;
}

using log_lines = std::vector<std::pair<int, std::string>>;

// What one run came to: its answer, exit status and log lines, as one comparable text.
std::string story(const std::string &answer, int exit_status, const log_lines &lines)
{
    std::string text = answer + ", exit " + std::to_string(exit_status);
    for (const auto &line : lines)
        text += "\n  " + std::to_string(line.first) + " " + line.second;
    return text;
}

// The answer of a run in words: the undisturbed one, one of the internal errors, or itself.
std::string answer_of(const run_result &r, const run_result &reference)
{
    if (r.status == "200 OK" && r.body == reference.body)
        return "the whole answer";
    if (r.status == "500 Internal Server Error" && r.body == internal_error_body)
        return "1100";
    if (r.status == "500 Internal Server Error" && r.body == internal_error_body_with_context)
        return "1100 with the context";
    if (r.status == "500 Internal Server Error" && r.body == fixed_body)
        return "the fixed body";
    return "a wrong answer: " + r.status + "\n" + r.body;
}

// The failures of one stream object, in the order the collector makes it: the object, then
// each key in the table's order, the dictionary with its entries (a notice each) at "options".
std::vector<std::string> stream_stories(const std::vector<std::string> &option_keys)
{
    const std::string failed = "1100 with the context";
    std::vector<std::string> stories = {
        story(failed, 0,
              {{LOG_ERR, "could not create a stream property json object"},
               {LOG_ERR, "Failed to stream properties object"}})};
    for (const char *key : stream_keys) {
        if (std::string(key) == "options") {
            stories.push_back(
                story(failed, 0, {{LOG_ERR, "Failed to get options stream properties object"}}));
            for (const std::string &entry : option_keys)
                stories.push_back(
                    story(failed, 0, {{LOG_INFO, "could not set " + entry + " in JSON object"}}));
        }
        stories.push_back(
            story(failed, 0, {{LOG_ERR, std::string("could not set ") + key + " in JSON object"}}));
    }
    return stories;
}

// The failures along "getAllStreams" of streams with these dictionaries, in the program's order:
// the parse, the stream array, each stream, an append when the array must grow, the data
// object, and the success envelope.
std::vector<std::string> all_streams_stories(const std::vector<std::vector<std::string>> &streams,
                                             bool array_grows)
{
    const std::string failed = "1100 with the context";
    const std::string no_array =
        story(failed, 0, {{LOG_ERR, "could not set stream array in data node"}});
    std::vector<std::string> stories = {story("1100", 1, {}), no_array};
    for (const std::vector<std::string> &options : streams) {
        const std::vector<std::string> more = stream_stories(options);
        stories.insert(stories.end(), more.begin(), more.end());
    }
    if (array_grows)
        stories.push_back(
            story(failed, 0, {{LOG_ERR, "could not set stream properties in 'stream' array"}}));
    stories.push_back(no_array);
    stories.push_back(story(failed, 0, {}));
    return stories;
}

// The allocations jansson makes to parse `body` alone.
long parse_allocations(const std::string &body)
{
    fail_jansson_allocation(0);
    json_decref(json_loads(body.c_str(), JSON_DECODE_ANY, nullptr));
    const long count = jansson_allocation_count();
    restore_jansson_allocator();
    return count;
}

class RequestAllocationFaults : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(start_private_bus(&bus));
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
        log_path = bus.directory + "/syslog";
    }
    void TearDown() override
    {
        expect_bus_ran_throughout(&bus);
        stop_simulator(&simulator);
        stop_private_bus(&bus);
    }

    void publish(const std::string &streams)
    {
        ASSERT_TRUE(start_simulator(
            bus, write_file(bus.directory, "fixture.json", fixture_of(streams)), &simulator));
    }

    // Runs `body` once undisturbed, then once failing each of its allocations in turn. Every run
    // must end in one whole answer with only the program's own log lines, and leak nothing.
    // Returns what each failure point came to, runs of the same story told once. Reading the
    // members allocates nothing, so only the parse's own failures are answered before dispatch.
    std::vector<std::string> sweep(const std::string &body, int expected_exit)
    {
        long failed_before_dispatch = 0;
        const run_result reference = serve(body, 0, log_path);
        EXPECT_TRUE(reference.finished) << "the undisturbed run " << reference.ending;
        EXPECT_TRUE(reference.well_formed);
        EXPECT_EQ(reference.status, "200 OK");
        EXPECT_EQ(reference.exit_status, expected_exit);
        EXPECT_EQ(reference.log, "");
        EXPECT_NE(reference.body.find("\"context\": \"" + long_context + "\""), std::string::npos)
            << reference.body;
        std::vector<std::string> stories;
        for (long n = 1; n <= reference.allocations; n++) {
            SCOPED_TRACE("failing allocation " + std::to_string(n) + " of " +
                         std::to_string(reference.allocations));
            const run_result r = serve(body, n, log_path);
            EXPECT_TRUE(r.finished) << "the run " << r.ending;
            EXPECT_TRUE(r.well_formed) << r.status << "\n" << r.body;
            const std::vector<syslog_line> log = parse_syslog_lines(r.log);
            expect_program_messages(log);
            log_lines lines;
            for (const syslog_line &line : log)
                lines.emplace_back(line.priority, line.message);
            const std::string told = story(answer_of(r, reference), r.exit_status, lines);
            failed_before_dispatch += told == story("1100", 1, {}) ? 1 : 0;
            if (stories.empty() || stories.back() != told)
                stories.push_back(told);
            if (HasFailure())
                break;
        }
        EXPECT_EQ(failed_before_dispatch, parse_allocations(body));
        return stories;
    }

    private_bus bus;
    simulator_process simulator;
    std::string log_path;
};

std::string joined(const std::vector<std::string> &stories)
{
    std::string text;
    for (const std::string &s : stories)
        text += s + "\n";
    return text;
}

TEST_F(RequestAllocationFaults, EachFailedAllocationOfGetAllStreamsEndsInItsOwnAnswerAndLogLine)
{
    publish(two_streams);
    const std::vector<std::string> told =
        sweep(request_body("1.0", "getAllStreams", long_context), 0);
    // GLib lists the two streams in an order of its own.
    const std::vector<std::string> one_first =
        all_streams_stories({{"fps", "gop"}, {"fps"}}, false);
    const std::vector<std::string> two_first =
        all_streams_stories({{"fps"}, {"fps", "gop"}}, false);
    EXPECT_TRUE(told == one_first || told == two_first) << "told:\n"
                                                        << joined(told) << "\nexpected:\n"
                                                        << joined(one_first);
}

TEST_F(RequestAllocationFaults, EachFailedAllocationOfNineStreamsEndsInItsOwnAnswerAndLogLine)
{
    publish(nine_streams);
    const std::vector<std::string> told =
        sweep(request_body("1.0", "getAllStreams", long_context), 0);
    const std::vector<std::string> expected =
        all_streams_stories(std::vector<std::vector<std::string>>(9, {"fps"}), true);
    EXPECT_EQ(told, expected) << "told:\n" << joined(told) << "\nexpected:\n" << joined(expected);
}

TEST_F(RequestAllocationFaults, EachFailedAllocationOfGetSupportedVersionsEndsInOneAnswer)
{
    publish(two_streams);
    const std::vector<std::string> told =
        sweep(request_body("", "getSupportedVersions", long_context), 1);
    const std::vector<std::string> expected = {story("1100", 1, {}),
                                               story("1100 with the context", 1, {})};
    EXPECT_EQ(told, expected) << "told:\n" << joined(told);
}

// Stands in for a request that dies on a failure path.
int crashing_request()
{
    (void)raise(SIGSEGV);
    return 0;
}

TEST(CrashedRun, IsReportedWithItsSignalAndBacktrace)
{
    char directory[] = "/tmp/stream-status-crash-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const run_result r = serve("{}", 7, std::string(directory) + "/syslog", crashing_request);
    const std::string cleanup = std::string("rm -rf '") + directory + "'";
    (void)system(cleanup.c_str());
    EXPECT_FALSE(r.finished) << r.ending;
    struct sigaction segv = {};
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &segv), 0);
    if (segv.sa_handler != SIG_DFL) {
        // A sanitizer's handler writes its own report to standard error and exits.
        EXPECT_EQ(r.ending.rfind("exited with status ", 0), 0u) << r.ending;
        return;
    }
    const std::string signal_line = "killed by signal " + std::to_string(SIGSEGV) + " (";
    EXPECT_EQ(r.ending.rfind(signal_line, 0), 0u) << r.ending;
    const size_t backtrace_at = r.ending.find("backtrace:\n");
    ASSERT_NE(backtrace_at, std::string::npos) << r.ending;
    // The frames of the handler, of raise() and of the request at least, each on a line.
    const std::string frames = r.ending.substr(backtrace_at);
    EXPECT_GE(std::count(frames.begin(), frames.end(), '\n'), 3) << r.ending;
    EXPECT_NE(frames.find("fault_tests("), std::string::npos) << r.ending;
}

} // namespace
