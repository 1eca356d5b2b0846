// The shared fixture of the tests that run the program against the simulator.
#include "support/service_fixture.h"

#include "support/log_messages.h"

#include <gio/gio.h>

#include <algorithm>

// Gives each test a private bus, puts the simulator on it with the test's streams, and runs the
// program against the same address. A request's response, its log already checked, goes to the
// free functions at the end, which check a whole success or a whole internal error.
const char *const default_stream = R"({
    "destination_address": "192.0.2.10", "destination_port": 5004, "direction": "OUTGOING",
    "encrypted": false, "id": 1, "media": "VIDEO", "mime": "video/x-h264", "multicast": false,
    "options": {"fps": "30"}, "path": "/media/video", "source_address": "198.51.100.1",
    "source_port": 50004, "state": "PLAYING", "stream_protocol": "RTP",
    "transport_protocol": "UDP", "user_agent": "test-client/1.0"})";

void service_test::SetUp()
{
    // A fatal failure here skips the test's body, but TearDown still runs.
    ASSERT_TRUE(start_private_bus(&bus));
}

void service_test::TearDown()
{
    expect_bus_ran_throughout(&bus);
    // The simulator goes before the bus: losing its connection would make it report an error and
    // exit with status 1.
    stop_simulator(&simulator);
    stop_private_bus(&bus);
}

void service_test::publish(const std::string &streams, const std::vector<std::string> &args)
{
    // `streams` is pasted in unescaped, so it must be a valid JSON array.
    const std::string fixture =
        std::string(R"({"defaults": )") + default_stream + R"(, "streams": )" + streams + "}";
    ASSERT_TRUE(
        start_simulator(bus, write_file(bus.directory, "fixture.json", fixture), &simulator, args))
        << simulator.ready_line;
}

cgi_response service_test::get_all_streams(int timeout_ms)
{
    cgi_call call;
    // expect_internal_error() compares against this same version and context literally.
    call.body = request_body("1.0", "getAllStreams", "ctx");
    call.bus_address = bus.address;
    call.timeout_ms = timeout_ms;
    cgi_response response = run_cgi(call);
    expect_program_messages(response.log);
    return response;
}

std::vector<std::string> service_test::client_order()
{
    // Connecting by address needs the message bus flag, which makes GLib send the Hello a bus
    // requires first.
    g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
        bus.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_autoptr(GDBusObjectManager) manager = g_dbus_object_manager_client_new_sync(
        connection, G_DBUS_OBJECT_MANAGER_CLIENT_FLAGS_NONE, "com.velko.Streamer",
        "/com/velko/Streamer/RTP/StreamProperties", nullptr, nullptr, nullptr, nullptr, nullptr);
    std::vector<std::string> paths;
    // The list and its references are released on return; the paths survive as copies in the
    // strings.
    g_autolist(GDBusObject) objects = g_dbus_object_manager_get_objects(manager);
    for (GList *item = objects; item != nullptr; item = item->next)
        paths.emplace_back(g_dbus_object_get_object_path(G_DBUS_OBJECT(item->data)));
    return paths;
}

// Uses EXPECT throughout because ASSERT cannot return from a function with a result. The checks
// therefore go on after a failure, and a body without `streams` yields a null pointer.
json_ptr streams_of(const cgi_response &r)
{
    EXPECT_FALSE(r.process.timed_out);
    EXPECT_EQ(r.process.exit_status, 0) << how_it_ended(r.process) << "\n" << r.process.err;
    EXPECT_TRUE(r.well_formed) << r.process.out;
    // Looking up a missing header with at() would throw; the empty string turns it into an
    // ordinary mismatch.
    EXPECT_EQ(r.headers.count("Status") ? r.headers.at("Status") : "", "200 OK");
    EXPECT_EQ(r.headers.count("Content-Length") ? r.headers.at("Content-Length") : "",
              std::to_string(r.body.size()));
    json_ptr body(parse_body(r), json_decref);
    json_t *streams = json_object_get(json_object_get(body.get(), "data"), "streams");
    EXPECT_TRUE(json_is_array(streams)) << r.body;
    // `streams` is borrowed from `body`, which is released on return, so the array needs a
    // reference of its own.
    return json_ptr(json_incref(streams), json_decref);
}

void expect_internal_error(const cgi_response &r)
{
    EXPECT_FALSE(r.process.timed_out);
    EXPECT_EQ(r.process.exit_status, 0) << how_it_ended(r.process) << "\n" << r.process.err;
    EXPECT_TRUE(r.well_formed) << r.process.out;
    EXPECT_EQ(r.headers.count("Status") ? r.headers.at("Status") : "", "500 Internal Server Error");
    // Compares the body as text, so key order and spacing count too.
    EXPECT_EQ(
        r.body,
        R"({"apiVersion": "1.0", "error": {"code": 1100, "message": "Internal error"}, "context": "ctx"})");
}
