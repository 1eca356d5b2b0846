// "getAllStreams" against the stream simulator on a private bus.
#include "support/log_messages.h"
#include "support/service_fixture.h"
#include "support/stream_keys.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <syslog.h>

namespace
{

// Publishes made-up streams through a simulator, runs the program against them and checks the
// streams it reports and the messages it logs. Each test first calls publish with a JSON array, in
// which a stream names just the properties that differ from a default row; then get_all_streams
// runs the program and streams_of takes the array out of its answer. Where order matters,
// client_order supplies the expected sequence, and it too has to be asked after publish. The class
// adds nothing to its base and serves to group the tests under a name.
class StreamsOnBus : public service_test
{
};

// Jansson walks an object in insertion order, which for a parsed answer is the order of the text.
// Comparing the result with a vector therefore checks the order of the keys as well as their
// presence. The object stays the caller's; the keys are copied, so the result may outlive it.
std::vector<std::string> keys_of(json_t *object)
{
    std::vector<std::string> keys;
    const char *key = nullptr;
    json_t *value = nullptr;
    json_object_foreach(object, key, value) keys.emplace_back(key);
    return keys;
}

// Gives the keys in the order of stream_keys, minus one. Passing nullptr leaves out none, because
// g_strcmp0 accepts NULL and finds it unequal to any real string.
std::vector<std::string> keys_without(const char *left_out)
{
    std::vector<std::string> keys;
    for (const char *key : stream_keys)
        if (g_strcmp0(key, left_out) != 0)
            keys.emplace_back(key);
    return keys;
}

// A service absent from the bus is in tests/integration/bus_faults_test.cpp, with the other ways
// the service can fail.

TEST_F(StreamsOnBus, ReportsNoStreamsWhenTheServiceHasNone)
{
    publish("[]");
    // The temporary that owns the array lives until the end of the full expression, so the
    // borrowed pointer is still valid while its size is taken.
    EXPECT_EQ(json_array_size(streams_of(get_all_streams()).get()), 0u);
}

TEST_F(StreamsOnBus, ReportsEveryStreamWithAllItsKeysInTableOrder)
{
    // Two plain streams show that a near-default one carries every key; the third also varies a
    // boolean and the options, and is the one compared value by value.
    publish(R"([{"name": "a", "properties": {"id": 1}}, {"name": "b", "properties": {"id": 2}},
                {"name": "c", "properties": {"id": 3, "multicast": true,
                                             "options": {"ttl": "5", "fps": "25"}}}])");
    const cgi_response r = get_all_streams();
    json_ptr streams = streams_of(r);
    ASSERT_EQ(json_array_size(streams.get()), 3u);
    size_t index = 0;
    json_t *stream = nullptr;
    json_array_foreach(streams.get(), index, stream)
    {
        EXPECT_EQ(keys_of(stream), keys_without(nullptr));
        // Recognises the third stream by its id and not by its position, since the answer need not
        // follow the order of publication.
        if (json_integer_value(json_object_get(stream, "id")) != 3)
            continue;
        // Starts from the default row and overlays what this stream changed. Direction, media and
        // state are replaced as well, because the answer gives them in lower case and not in the
        // service's spelling. The set_new calls take over the reference to each new value, so none
        // is released here.
        json_ptr expected(json_loads(default_stream, 0, nullptr), json_decref);
        json_object_set_new(expected.get(), "id", json_integer(3));
        json_object_set_new(expected.get(), "direction", json_string("outgoing"));
        json_object_set_new(expected.get(), "media", json_string("video"));
        json_object_set_new(expected.get(), "state", json_string("playing"));
        json_object_set_new(expected.get(), "multicast", json_true());
        json_object_set_new(expected.get(), "options",
                            json_pack("{s:s, s:s}", "ttl", "5", "fps", "25"));
        // json_equal ignores the order of members, which is why the key order is checked
        // separately, above for the stream and below for its options. There "ttl" before "fps" is
        // the published order; sorted keys would come out the other way round.
        EXPECT_TRUE(json_equal(stream, expected.get())) << r.body;
        EXPECT_EQ(keys_of(json_object_get(stream, "options")),
                  (std::vector<std::string>{"ttl", "fps"}));
    }
    EXPECT_TRUE(logged_nothing(r));
}

TEST_F(StreamsOnBus, LeavesOutAMissingProperty)
{
    // A null in the description makes the simulator offer the stream without that property. The
    // stream must still be reported, short of this one key, with an error in the log.
    publish(R"([{"properties": {"user_agent": null}}])");
    const cgi_response r = get_all_streams();
    json_ptr streams = streams_of(r);
    ASSERT_EQ(json_array_size(streams.get()), 1u);
    EXPECT_EQ(keys_of(json_array_get(streams.get(), 0)), keys_without("user_agent"));
    EXPECT_TRUE(logged(r, LOG_ERR, "could not get property: user_agent"));
}

TEST_F(StreamsOnBus, ReportsAStreamWithNothingCachedAsAnEmptyObject)
{
    std::string nothing = R"([{"properties": {)";
    // The comma goes before each key but the first. Comparing pointers is enough to find the first
    // one, as key is copied from the same table.
    for (const char *key : stream_keys)
        nothing += std::string(key == stream_keys[0] ? "" : ", ") + "\"" + key + "\": null";
    publish(nothing + "}}]");
    const cgi_response r = get_all_streams();
    json_ptr streams = streams_of(r);
    ASSERT_EQ(json_array_size(streams.get()), 1u);
    // A stream without any property still counts as one element of the array; it is not dropped
    // like a rejected one.
    EXPECT_EQ(json_object_size(json_array_get(streams.get(), 0)), 0u);
    std::vector<std::string> expected;
    for (const char *key : stream_keys)
        expected.push_back(std::string("could not get property: ") + key);
    // Compares the complete log: one message for each key, in table order, and nothing besides, so
    // no message about a failed stream either.
    EXPECT_EQ(messages_of(r), expected);
}

TEST_F(StreamsOnBus, ReportsEmptyOptionsAsAnEmptyObjectAndTheLargestPortAsPositive)
{
    // 4294967295 is the largest unsigned 32-bit value; handled as a signed 32-bit number it would
    // be printed as -1. The commas in the two searches below make sure that the value ends there
    // and is not just the start of something longer.
    publish(R"([{"properties": {"options": {}, "destination_port": 4294967295}}])");
    const cgi_response r = get_all_streams();
    EXPECT_NE(r.body.find("\"options\": {},"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"destination_port\": 4294967295,"), std::string::npos) << r.body;
}

TEST_F(StreamsOnBus, SkipsAnObjectWithoutTheStreamInterface)
{
    // The middle object is on the bus but carries a different interface. It must cost the answer
    // that one entry and leave its neighbours alone.
    publish(R"([{"name": "a", "properties": {"id": 1}},
                {"name": "b", "interface": "com.example.Other"},
                {"name": "c", "properties": {"id": 3}}])");
    const cgi_response r = get_all_streams();
    json_ptr streams = streams_of(r);
    ASSERT_EQ(json_array_size(streams.get()), 2u);
    std::vector<json_int_t> ids;
    size_t index = 0;
    json_t *stream = nullptr;
    json_array_foreach(streams.get(), index, stream)
        ids.push_back(json_integer_value(json_object_get(stream, "id")));
    // Sorted because this test is about which streams are reported; their order has a test of its
    // own.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<json_int_t>{1, 3}));
    EXPECT_TRUE(logged(r, LOG_ERR, "unable to find Source interface"));
    EXPECT_TRUE(logged(r, LOG_ERR, "Failed to stream properties object"));
}

TEST_F(StreamsOnBus, ListsStreamsInTheObjectManagerClientsOrder)
{
    publish(R"([{"name": "s1", "properties": {"id": 1}}, {"name": "s2", "properties": {"id": 2}},
                {"name": "s3", "properties": {"id": 3}}, {"name": "s4", "properties": {"id": 4}}])");
    std::vector<json_int_t> expected;
    // Turns the last character of an object path into the stream's id: a path ending in "s3" gives
    // '3' - '0' = 3. This works because each name ends in its id and the ids stay below 10. The
    // order is asked of the client, not written down, since it need not be s1 to s4.
    for (const std::string &path : client_order())
        expected.push_back(path.back() - '0');
    const cgi_response r = get_all_streams();
    json_ptr streams = streams_of(r);
    std::vector<json_int_t> ids;
    size_t index = 0;
    json_t *stream = nullptr;
    json_array_foreach(streams.get(), index, stream)
        ids.push_back(json_integer_value(json_object_get(stream, "id")));
    EXPECT_EQ(ids, expected);
}

// Rows for rejected streams leave out key and expected, which are then null. They are not read,
// because the test looks up these two just for streams that should be reported.
struct checked_case {
    const char *properties; // what the stream varies from the default row
    bool reported;
    const char *key;      // a key to look at when reported
    const char *expected; // its value in the answer
};

// Each stream is named s<index>; its id is index + 1, unless the case is about the id.
const checked_case checked_cases[] = {
    {"{}", true, "direction", "outgoing"},
    {R"({"id": 0})", false},
    {R"({"direction": "outgoing"})", false},
    {R"({"media": "METADATA"})", true, "media", "metadata"},
    {R"({"mime": "video/x-h265"})", true, "mime", "video/x-h265"},
    {R"({"mime": "video/H264"})", false},
    {R"({"transport_protocol": "TCP"})", true, "transport_protocol", "TCP"},
    {R"({"transport_protocol": "tcp"})", false},
    {R"({"stream_protocol": "SRTP"})", false},
    {R"({"state": "PAUSED", "direction": "INCOMING"})", true, "state", "paused"},
    {R"({"media": "AUDIO", "user_agent": null})", true, "media", "audio"},
};

TEST_F(StreamsOnBus, LeavesOutStreamsWithARejectedValueAndNormalisesTheRest)
{
    std::string streams = "[";
    for (size_t i = 0; i < G_N_ELEMENTS(checked_cases); i++) {
        json_ptr properties(json_loads(checked_cases[i].properties, 0, nullptr), json_decref);
        // Gives each stream a distinct id by which it can be recognised in the answer, unless the
        // row sets one itself. Counting starts at 1 because 0 is a rejected id: the row at index 3
        // gets id 4.
        if (json_object_get(properties.get(), "id") == nullptr)
            json_object_set_new(properties.get(), "id",
                                json_integer(static_cast<json_int_t>(i) + 1));
        // json_dumps returns memory from malloc that the caller must release, hence free as the
        // deleter.
        std::unique_ptr<char, decltype(&free)> text(json_dumps(properties.get(), 0), free);
        // Writes one array element, for index 3 for instance {"name": "s3", "properties":
        // {"media": "METADATA", "id": 4}}, with a comma before all but the first.
        streams += (i == 0 ? "" : ",") + std::string(R"({"name": "s)") + std::to_string(i) +
                   R"(", "properties": )" + text.get() + "}";
    }
    publish(streams + "]");

    // The reported streams keep the object manager client's order, rejected ones taken out.
    std::vector<size_t> expected;
    for (const std::string &path : client_order()) {
        // Takes all digits after the last "/s", as the table has more than ten rows: a path ending
        // in "/s10" gives 10, where the last character alone would give 0.
        const size_t index = std::stoul(path.substr(path.rfind("/s") + 2));
        if (checked_cases[index].reported)
            expected.push_back(index);
    }
    const cgi_response r = get_all_streams();
    json_ptr reported = streams_of(r);
    // The loop below pairs answer and expectation by position, so the counts must agree first. Six
    // of the eleven rows are reported, and a wrongly kept or dropped stream shows up here.
    ASSERT_EQ(json_array_size(reported.get()), expected.size()) << r.body;
    for (size_t n = 0; n < expected.size(); n++) {
        const checked_case &c = checked_cases[expected[n]];
        SCOPED_TRACE(c.properties);
        json_t *stream = json_array_get(reported.get(), n);
        // The id proves that this position holds the stream of the expected row, before the value
        // the row is about is compared.
        EXPECT_EQ(json_integer_value(json_object_get(stream, "id")),
                  static_cast<json_int_t>(expected[n] + 1));
        EXPECT_STREQ(json_string_value(json_object_get(stream, c.key)), c.expected);
    }
    // One line for each of the five rejected rows, quoting the value as the service sent it. The
    // audio row lacks its user_agent and is reported all the same: a missing property is no reason
    // for rejection.
    for (const char *line :
         {"0 is not a valid value for id", "outgoing is not a valid value for direction",
          "video/H264 is not a valid value for mime",
          "tcp is not a valid value for transport_protocol",
          "SRTP is not a valid value for stream_protocol"})
        EXPECT_TRUE(logged(r, LOG_ERR, line)) << line;
}

TEST_F(StreamsOnBus, ReadsNoFurtherPropertyOfARejectedStream)
{
    // Two faults in one stream. The missing user_agent would log an error of its own if it were
    // read, so the absence of that message shows that reading stopped at the bad direction.
    publish(R"([{"properties": {"direction": "SIDEWAYS", "user_agent": null}}])");
    const cgi_response r = get_all_streams();
    EXPECT_EQ(json_array_size(streams_of(r).get()), 0u);
    EXPECT_TRUE(logged(r, LOG_ERR, "SIDEWAYS is not a valid value for direction"));
    EXPECT_TRUE(logged(r, LOG_ERR, "Failed to stream properties object"));
    EXPECT_FALSE(logged(r, LOG_ERR, "could not get property: user_agent"));
}

// The value holds a line break: the log line shows it escaped, and stays one line.
TEST_F(StreamsOnBus, LogsARejectedValueHoldingALineBreakOnOneLine)
{
    // In the raw string the \n is a JSON escape, which becomes a real line break when the
    // description is parsed. The expected message below is an ordinary literal, where \\n means a
    // backslash and an n, the escaped form.
    publish(R"([{"properties": {"state": "PLAYING\n<3> forged entry"}}])");
    const cgi_response r = get_all_streams();
    EXPECT_EQ(json_array_size(streams_of(r).get()), 0u);
    EXPECT_TRUE(logged(r, LOG_ERR, "PLAYING\\n<3> forged entry is not a valid value for state"));
    for (const syslog_line &line : r.log)
        EXPECT_EQ(line.message.find('\n'), std::string::npos) << line.message;
}

// With GLib's debug output switched on, as an administrator chasing a fault would, all of it
// goes to standard error (the web server's error log) and the answer stays whole.
TEST_F(StreamsOnBus, KeepsGLibDebugOutputOffStandardOutput)
{
    publish("[{}]");
    // Puts the call together by hand because the run needs extra environment variables; the bus is
    // the fixture's own.
    cgi_call call;
    call.body = request_body("1.0", "getAllStreams", "ctx");
    call.bus_address = bus.address;
    call.environment = {"G_DBUS_DEBUG=message", "G_MESSAGES_DEBUG=all"};
    const cgi_response r = run_cgi(call);
    expect_program_messages(r.log);
    // Asks for the headers at the very start of the output, so that a single debug line printed
    // ahead of them fails the test.
    EXPECT_EQ(r.process.out.rfind("Content-Type: application/json\r\nStatus: 200 OK\r\n", 0), 0u)
        << r.process.out.substr(0, 300);
    EXPECT_EQ(json_array_size(streams_of(r).get()), 1u);
    // The debug output was there: GDBus printed the messages it exchanged.
    EXPECT_NE(r.process.err.find("GetManagedObjects"), std::string::npos) << r.process.err;
}

TEST_F(StreamsOnBus, ReportsNoStreamsWhenEveryStreamIsRejected)
{
    // Combines three ways to be left out: a bad id, a bad state and a foreign interface. The
    // result has to be an ordinary answer with an empty list, just as when the service has no
    // streams.
    publish(R"([{"properties": {"id": 0}}, {"properties": {"state": "STOPPED"}},
                {"name": "other", "interface": "com.example.Other"}])");
    EXPECT_EQ(json_array_size(streams_of(get_all_streams()).get()), 0u);
}

} // namespace
