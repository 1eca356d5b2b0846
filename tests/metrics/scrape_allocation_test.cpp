// Fails each jansson allocation of a scrape in turn, in process, with the simulator on a private
// bus: every run must end in the whole, undisturbed exposition or a whole 500, never in half; a
// HEAD in the header fields of either and no body.
#include "metrics/scrape.h"
#include "metrics/scrape_run.h"
#include "support/bus.h"
#include "support/capture.h"
#include "support/failing_allocator.h"
#include "support/log_messages.h"
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace
{

struct scrape_result {
    int exit_status;
    std::string out;
    std::string log;
};

scrape_result scrape_in_process(const std::string &log_path, const char *method = "GET")
{
    setenv("REQUEST_METHOD", method, 1);
    setenv("SYSLOG_CAPTURE_FILE", log_path.c_str(), 1);
    unlink(log_path.c_str());
    scrape_result result{};
    result.out = captured_stdout([&] { result.exit_status = serve_scrape(); });
    std::ifstream log(log_path);
    result.log.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    return result;
}

const std::string internal_error_fields = "Content-Type: text/plain; charset=utf-8\r\n"
                                          "Status: 500 Internal Server Error\r\n"
                                          "Content-Length: 15\r\n\r\n";
const std::string internal_error = internal_error_fields + "Internal error\n";

// The headers and body of an exposition, its collection time masked; "" when not well formed.
std::string masked_exposition(const std::string &out)
{
    const size_t head_end = out.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return "";
    const std::string body = out.substr(head_end + 4);
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (out.find(length) == std::string::npos)
        return "";
    return out.substr(0, out.find("Content-Length: ")) + without_collect_time(body);
}

// One bus and simulator for the whole suite: GLib caches the first system bus this process
// connects to, so a second bus for a second test would never be asked.
class ScrapeAllocationFaults : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(start_private_bus(&bus));
        // Set before this process first connects, so GLib's cached system bus is this one.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
        const std::string fixture = std::string(R"({"defaults": )") + default_stream +
                                    R"(, "streams": [{"properties": {"options": {"a": "1"}}},
        {"properties": {"id": 2, "media": "AUDIO", "mime": "audio/x-opus"}},
        {"properties": {"id": 3, "mime": "text/html"}}]})";
        ASSERT_TRUE(
            start_simulator(bus, write_file(bus.directory, "fixture.json", fixture), &simulator));
        log_path = bus.directory + "/syslog";
    }

    static void TearDownTestSuite()
    {
        stop_simulator(&simulator);
        stop_private_bus(&bus);
    }

    static private_bus bus;
    static simulator_process simulator;
    static std::string log_path;
};

private_bus ScrapeAllocationFaults::bus;
simulator_process ScrapeAllocationFaults::simulator;
std::string ScrapeAllocationFaults::log_path;

TEST_F(ScrapeAllocationFaults, EndInTheWholeExpositionOrAWhole500)
{

    fail_jansson_allocation(0);
    const scrape_result reference = scrape_in_process(log_path);
    const long total = jansson_allocation_count();
    const std::string whole = masked_exposition(reference.out);
    ASSERT_NE(whole, "") << reference.out;
    EXPECT_EQ(reference.exit_status, 0);
    ASSERT_GT(total, 10);
    long refused = 0;
    for (long n = 1; n <= total; n++) {
        SCOPED_TRACE("failing allocation " + std::to_string(n) + " of " + std::to_string(total));
        fail_jansson_allocation(n);
        const scrape_result r = scrape_in_process(log_path);
        fail_jansson_allocation(0);
        expect_program_messages(parse_syslog_lines(r.log));
        if (r.out == internal_error) {
            EXPECT_EQ(r.exit_status, 1);
            refused++;
        } else {
            EXPECT_EQ(masked_exposition(r.out), whole) << r.out;
            EXPECT_EQ(r.exit_status, 0);
        }
    }
    restore_jansson_allocator();
    // Every allocation belongs to a stream the exposition needs whole.
    EXPECT_EQ(refused, total);
    if (!HasFailure())
        printf("scrape allocation sweep: %ld allocations, each failure a whole 500\n", total);
}

// Servers drop what a CGI program writes after the header fields of a HEAD, so only here can a
// HEAD's 500 be seen to carry no body.
TEST_F(ScrapeAllocationFaults, EndInAHeadOfTheWholeExpositionOrOfAWhole500WithNoBody)
{
    fail_jansson_allocation(0);
    const scrape_result get = scrape_in_process(log_path);
    const size_t get_head_end = get.out.find("\r\n\r\n");
    ASSERT_NE(get_head_end, std::string::npos) << get.out;
    // The exposition's header fields, its length that of GET's body: the collection time is
    // written with six decimals, so its width is the same from run to run.
    const std::string fields = get.out.substr(0, get_head_end + 4);
    fail_jansson_allocation(0); // counts the HEAD's allocations alone
    const scrape_result reference = scrape_in_process(log_path, "HEAD");
    const long total = jansson_allocation_count();
    ASSERT_EQ(reference.out, fields);
    EXPECT_EQ(reference.exit_status, 0);
    ASSERT_GT(total, 10);
    long refused = 0;
    for (long n = 1; n <= total; n++) {
        SCOPED_TRACE("failing allocation " + std::to_string(n) + " of " + std::to_string(total));
        fail_jansson_allocation(n);
        const scrape_result r = scrape_in_process(log_path, "HEAD");
        fail_jansson_allocation(0);
        expect_program_messages(parse_syslog_lines(r.log));
        if (r.out.compare(0, internal_error_fields.size(), internal_error_fields) == 0) {
            EXPECT_EQ(r.out, internal_error_fields) << "a HEAD's 500 with a body";
            EXPECT_EQ(r.exit_status, 1);
            refused++;
        } else {
            EXPECT_EQ(r.out, fields);
            EXPECT_EQ(r.exit_status, 0);
        }
    }
    restore_jansson_allocator();
    EXPECT_EQ(refused, total);
    if (!HasFailure())
        printf("HEAD scrape allocation sweep: %ld allocations, each failure the fields of a 500\n",
               total);
}

} // namespace
