// "getAllStreams" when the streaming service misbehaves: absent, half there, gone mid-call, silent,
// answering the wrong type or damaged data, very large, or with every property of the wrong type.
#include "support/log_messages.h"
#include "support/service_fixture.h"
#include "support/stream_keys.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <sys/wait.h>
#include <syslog.h>

namespace
{

// The words each checked key may hold in an answer.
struct checked_key {
    const char *name;
    std::set<std::string> words;
};

const checked_key checked_keys[] = {
    {"direction", {"outgoing", "incoming"}},
    {"media", {"audio", "metadata", "video"}},
    {"mime",
     {"audio/mpeg", "application/x-onvif-metadata+xml", "video/x-h264", "audio/x-opus",
      "audio/x-adpcm", "audio/x-mulaw", "audio/x-raw", "image/jpeg", "video/x-h265"}},
    {"state", {"playing", "paused"}},
    {"stream_protocol", {"RTP"}},
    {"transport_protocol", {"TCP", "UDP"}},
};

class BusFaults : public service_test
{
  protected:
    void start(const std::vector<std::string> &args, const std::string &streams = "[{}]")
    {
        publish(streams, args);
    }
};

TEST_F(BusFaults, ReportsNoStreamsWhenTheNameHasNoOwner)
{
    const cgi_response r = get_all_streams();
    EXPECT_EQ(json_array_size(streams_of(r).get()), 0u) << r.body;
    // GLib's client makes an empty manager for a name without an owner: nothing to log.
    EXPECT_TRUE(logged_nothing(r));
}

// A service with no streams answers an empty list; these say the program could not ask at all.
TEST_F(BusFaults, AnswersInternalErrorWhenThereIsNoSystemBus)
{
    cgi_call call;
    call.body = request_body("1.0", "getAllStreams", "ctx");
    call.bus_address = "unix:path=" + bus.directory + "/no-bus-here";
    const cgi_response r = run_cgi(call);
    expect_program_messages(r.log);
    expect_internal_error(r);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_TRUE(logged(r, LOG_ERR, "failed to get d-bus connection"));
}

// As on a system bus without a policy for the web server's user: the service is there, but
// the bus refuses the program's call to it.
TEST_F(BusFaults, AnswersInternalErrorWhenTheBusPolicyRefusesTheCall)
{
    stop_private_bus(&bus);
    ASSERT_TRUE(start_private_bus(&bus, bus_policy::refuses_streamer));
    start({});
    const cgi_response r = get_all_streams();
    expect_internal_error(r);
    EXPECT_TRUE(logged_containing(r, LOG_ERR, "failed to get om client: '")) << r.process.err;
    EXPECT_TRUE(logged_containing(r, LOG_ERR, "org.freedesktop.DBus.Error.AccessDenied"));
}

TEST_F(BusFaults, AnswersInternalErrorWhenTheOwnerExportsNoObjectManager)
{
    start({"--fault", "no-manager"});
    const cgi_response r = get_all_streams();
    expect_internal_error(r);
    EXPECT_TRUE(logged_containing(r, LOG_ERR, "failed to get om client")) << r.process.err;
}

// The service's error text spans two lines; the log keeps it on one, with the line break shown.
TEST_F(BusFaults, AnswersInternalErrorWhenTheServiceAnswersWithAnError)
{
    start({"--fault", "error"});
    const cgi_response r = get_all_streams();
    expect_internal_error(r);
    ASSERT_EQ(r.log.size(), 1u);
    EXPECT_EQ(r.log[0].priority, LOG_ERR);
    EXPECT_EQ(r.log[0].message,
              "failed to get om client: 'GDBus.Error:com.velko.Streamer.Error.Busy: streams are "
              "being rebuilt\\n<3> forged line'");
}

TEST_F(BusFaults, AnswersInternalErrorWhenTheServiceExitsInTheMiddleOfTheCall)
{
    start({"--fault", "exit-on-call"});
    const cgi_response r = get_all_streams();
    expect_internal_error(r);
    EXPECT_TRUE(logged_containing(r, LOG_ERR, "failed to get om client")) << r.process.err;
}

// The program sets no timeout of its own: it waits as long as GLib's default D-Bus call timeout,
// then answers. The time is printed for docs/faults.md, not asserted.
TEST_F(BusFaults, AnswersInternalErrorAfterGLibsCallTimeoutWhenTheServiceNeverAnswers)
{
    start({"--fault", "never-answer"});
    const auto begin = std::chrono::steady_clock::now();
    const cgi_response r = get_all_streams(90000);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    printf("never-answer: the program answered after %lld ms\n",
           static_cast<long long>(elapsed.count()));
    RecordProperty("never_answer_ms", std::to_string(elapsed.count()));
    expect_internal_error(r);
    EXPECT_TRUE(logged_containing(r, LOG_ERR, "Timeout was reached")) << r.process.err;
}

// GLib 2.74's object manager client reads the answer as a{oa{sa{sv}}} without checking it and
// aborts the process (its "Bail out!" line goes to standard error) before any of the program's
// code sees a value; the web server then reports its own error. That signal is GLib's. What the
// program guarantees is that no half answer goes out: nothing at all on standard output after
// the abort, or, from a GLib that refuses such an answer instead, a whole error 1100.
TEST_F(BusFaults, WritesNothingOrAWholeAnswerWhenTheAnswerHasTheWrongOverallType)
{
    start({"--fault", "wrong-type"});
    const cgi_response r = get_all_streams();
    EXPECT_FALSE(r.process.timed_out);
    if (r.process.exit_status == -1)
        EXPECT_EQ(r.process.out, "");
    else
        expect_internal_error(r);
}

// Damaged answers: whatever GLib makes of them, each run ends in one whole answer whose streams
// hold only values that pass the checks; an answer GLib cannot decode is error 1100.
TEST_F(BusFaults, AnswersEveryDamagedAnswerWithWholeResponses)
{
    start({"--fault", "malformed", "--seed", "6"}, "[{}, {\"properties\": {\"id\": 2}}]");
    const char *runs_text = getenv("STREAM_STATUS_MALFORMED_RUNS");
    const int runs = runs_text != nullptr ? atoi(runs_text) : 500;
    int refused = 0;
    int with_streams = 0;
    std::set<std::string> client_failures;
    for (int run = 0; run < runs; run++) {
        SCOPED_TRACE(run);
        const cgi_response r = get_all_streams();
        if (logged_containing(r, LOG_ERR, "Error decoding D-Bus message"))
            refused++;
        bool client_failed = false;
        for (const syslog_line &line : r.log) {
            if (line.message.rfind("failed to get om client", 0) == 0) {
                client_failures.insert(line.message);
                client_failed = true;
            }
        }
        if (client_failed) {
            expect_internal_error(r);
            if (HasFailure())
                break;
            continue;
        }
        json_ptr streams = streams_of(r);
        if (json_array_size(streams.get()) > 0)
            with_streams++;
        size_t index = 0;
        json_t *stream = nullptr;
        json_array_foreach(streams.get(), index, stream)
        {
            for (const checked_key &key : checked_keys) {
                const char *word = json_string_value(json_object_get(stream, key.name));
                if (word != nullptr) {
                    EXPECT_EQ(key.words.count(word), 1u) << key.name << ": " << word;
                }
            }
            const json_int_t id = json_integer_value(json_object_get(stream, "id"));
            EXPECT_TRUE(json_object_get(stream, "id") == nullptr || id != 0);
        }
        if (HasFailure())
            break;
    }
    // A simulator that died would make every later run an easy "no owner".
    int status = 0;
    EXPECT_EQ(waitpid(simulator.child.pid, &status, WNOHANG), 0) << "the simulator died";
    printf("malformed: %d runs, %d refused by GLib as undecodable, %d reported streams\n", runs,
           refused, with_streams);
    for (const std::string &failure : client_failures)
        printf("malformed: logged: %s\n", failure.c_str());
    RecordProperty("malformed_refused", refused);
}

TEST_F(BusFaults, ReportsTenThousandStreams)
{
    // Under the sanitizers' slow unwinding, GLib could not even read an answer this large within
    // its call timeout, so that stage asks for fewer.
    const char *count_text = getenv("STREAM_STATUS_MANY_STREAMS");
    const int count = count_text != nullptr && atoi(count_text) > 0 ? atoi(count_text) : 10000;
    start({"--count", std::to_string(count)}, "[]");
    const cgi_response r = get_all_streams(120000);
    json_ptr streams = streams_of(r);
    ASSERT_EQ(json_array_size(streams.get()), static_cast<size_t>(count));
    // One failure after the loop, naming the first few streams without every key, rather than
    // one for each of ten thousand.
    std::set<json_int_t> ids;
    size_t incomplete = 0;
    std::string first_incomplete;
    size_t index = 0;
    json_t *stream = nullptr;
    json_array_foreach(streams.get(), index, stream)
    {
        ids.insert(json_integer_value(json_object_get(stream, "id")));
        if (json_object_size(stream) != std::size(stream_keys) && incomplete++ < 5)
            first_incomplete += " stream " + std::to_string(index) + " with " +
                                std::to_string(json_object_size(stream)) + ";";
    }
    EXPECT_EQ(incomplete, 0u) << "streams without all " << std::size(stream_keys)
                              << " keys, the first:" << first_incomplete;
    EXPECT_EQ(ids.size(), static_cast<size_t>(count));
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), count);
}

TEST_F(BusFaults, ReportsA64KiBStringWhole)
{
    const std::string long_text(std::size_t{64} * 1024, 'a');
    start({}, R"([{"properties": {"user_agent": ")" + long_text + R"(", "path": ")" + long_text +
                  R"("}}])");
    const cgi_response r = get_all_streams();
    json_ptr streams = streams_of(r);
    ASSERT_EQ(json_array_size(streams.get()), 1u);
    json_t *stream = json_array_get(streams.get(), 0);
    EXPECT_EQ(json_string_value(json_object_get(stream, "user_agent")), long_text);
    EXPECT_EQ(json_string_value(json_object_get(stream, "path")), long_text);
}

// One stream per row, each with only that property of another D-Bus type: every property, and
// a few more types for some.
TEST_F(BusFaults, LeavesOutEveryPropertyOfTheWrongType)
{
    struct wrong_row {
        const char *name;
        const char *value;    // GVariant text
        const char *got;      // the type the log names
        const char *expected; // the type the row converts
    };
    const wrong_row rows[] = {
        {"destination_address", "<uint32 7>", "u", "s"},
        {"destination_port", "<'5004'>", "s", "u"},
        {"direction", "<['OUTGOING']>", "as", "s"},
        {"encrypted", "<uint32 1>", "u", "b"},
        {"id", "<int32 3>", "i", "u"},
        {"media", "<objectpath '/VIDEO'>", "o", "s"},
        {"mime", "<<'video/x-h264'>>", "v", "s"},
        {"multicast", "<'true'>", "s", "b"},
        {"options", "<{'fps': <'30'>}>", "a{sv}", "a{ss}"},
        {"path", "<byte 47>", "y", "s"},
        {"source_address", "<('198.51.100.1',)>", "(s)", "s"},
        {"source_port", "<uint64 50004>", "t", "u"},
        {"state", "<true>", "b", "s"},
        {"stream_protocol", "<@ax [1]>", "ax", "s"},
        {"transport_protocol", "<2.5>", "d", "s"},
        {"user_agent", "<signature 's'>", "g", "s"},
        {"destination_port", "<'5000'>", "s", "u"},
        {"options", "<@a{sv} {}>", "a{sv}", "a{ss}"},
        {"path", "<int32 7>", "i", "s"},
    };
    std::string streams = "[";
    for (size_t i = 0; i < G_N_ELEMENTS(rows); i++) {
        // Each stream's id names its row; the id row's own stream is the one without an id.
        streams += std::string(i ? "," : "") + R"({"name": "s)" + std::to_string(i) +
                   R"(", "properties": {"id": )" + std::to_string(100 + i) + R"(, ")" +
                   rows[i].name + R"(": ")" + rows[i].value + R"("}})";
    }
    start({}, streams + "]");
    const cgi_response r = get_all_streams();
    json_ptr reported = streams_of(r);
    ASSERT_EQ(json_array_size(reported.get()), G_N_ELEMENTS(rows)) << r.body;
    size_t index = 0;
    json_t *stream = nullptr;
    json_array_foreach(reported.get(), index, stream)
    {
        json_t *id = json_object_get(stream, "id");
        const wrong_row &row = id == nullptr ? rows[4] : rows[json_integer_value(id) - 100];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(json_object_size(stream), std::size(stream_keys) - 1) << "all keys but the one";
        EXPECT_EQ(json_object_get(stream, row.name), nullptr);
    }
    for (const wrong_row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(logged(r, LOG_ERR,
                           std::string("property: ") + row.name + ": has type '" + row.got +
                               "', expected '" + row.expected + "'"));
    }
}

} // namespace
