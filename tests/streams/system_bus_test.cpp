// The system bus the collector reaches, in process: held until exit, whatever the bus does.
#include "streams/collector.h"
#include "support/bus.h"
#include "support/service_fixture.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <string>

namespace
{

void note_finalized(gpointer finalized, GObject * /*connection*/)
{
    *static_cast<bool *>(finalized) = true;
}

// The streams one collection in this process reports, or -1 when it answers error 1100.
long collect()
{
    json_t *data = get_all_streams();
    const long count =
        data != nullptr ? static_cast<long>(json_array_size(json_object_get(data, "streams"))) : -1;
    json_decref(data);
    return count;
}

// Waits until `connection` has seen its bus go; false when it did not within the time.
bool wait_closed(GDBusConnection *connection)
{
    for (int waited = 0; waited < 10000 * timeout_scale(); waited += 10) {
        if (g_dbus_connection_is_closed(connection))
            return true;
        g_usleep(10000);
    }
    return false;
}

// Runs the default main context, where GLib emits a connection's "closed" signal (and raises
// SIGTERM after it when the connection is set to exit on close), until nothing is pending and then
// 200 ms more; true when SIGTERM was raised meanwhile. GLib raises it in this thread, which blocks
// it here, so that the test sees it and reports it instead of dying of it.
bool main_context_raises_sigterm()
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &term, &previous);
    const gint64 until = g_get_monotonic_time() + 200 * G_TIME_SPAN_MILLISECOND;
    do {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(10000);
    } while (g_get_monotonic_time() < until);
    sigset_t pending;
    sigpending(&pending);
    const bool raised = sigismember(&pending, SIGTERM) == 1;
    if (raised) {
        const timespec no_wait = {};
        (void)sigtimedwait(&term, nullptr, &no_wait); // taken, so that unblocking it ends nothing
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return raised;
}

// One story, since a process holds one system bus connection for good: the collector keeps it
// past its collection, so that no release of it can race GLib's D-Bus worker, and a bus that then
// goes away ends neither the process nor the next collection, which answers error 1100.
TEST(SystemBus, IsHeldUntilExitAndOutlivesItsBus)
{
    private_bus bus;
    simulator_process simulator;
    ASSERT_TRUE(start_private_bus(&bus));
    // Set before this process first connects, so that GLib's shared connection is this bus's.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
    const std::string fixture =
        std::string(R"({"defaults": )") + default_stream +
        R"(, "streams": [{"properties": {"id": 1}}, {"properties": {"id": 2}}]})";
    ASSERT_TRUE(
        start_simulator(bus, write_file(bus.directory, "fixture.json", fixture), &simulator));
    // The program's own diagnostics go to syslog alone: anything here is GLib's, or a crash's.
    testing::internal::CaptureStderr();
    ASSERT_EQ(collect(), 2);

    // GLib keeps only a weak pointer to its shared connection: had the collector let go of it,
    // this reference would be the last one, and the connection would go with it.
    GDBusConnection *shared = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(shared, nullptr);
    bool finalized = false;
    g_object_weak_ref(G_OBJECT(shared), note_finalized, &finalized);
    g_object_unref(shared);
    ASSERT_FALSE(finalized) << "the collector released the system bus connection";
    g_object_weak_unref(G_OBJECT(shared), note_finalized, &finalized);

    // GLib's own setting would raise SIGTERM once the connection sees its bus go.
    stop_simulator(&simulator);
    stop_private_bus(&bus);
    ASSERT_TRUE(wait_closed(shared)) << "the bus went, the connection did not notice";
    EXPECT_FALSE(main_context_raises_sigterm())
        << "GLib raised SIGTERM when the bus went: the connection is set to exit on close";
    EXPECT_EQ(collect(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Its own process, whose first connection finds no bus: the collection answers error 1100, and
// standard error stays empty (the program says why in syslog; GLib would complain there of a
// setting made on no connection).
TEST(SystemBusDeathTest, AnswersErrorWhenTheFirstConnectionFindsNoBus)
{
    // Forked, not run again from the start: a user-mode emulator (the cross builds' tests) cannot
    // exec the target's binary again. ctest runs each case in a process of its own, so this
    // one has started no thread when it forks.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/stream-status-no-bus", 1);
            std::exit(collect() == -1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^$")
        << "an exit status of 1 is a collection that did not answer error 1100";
}

} // namespace
