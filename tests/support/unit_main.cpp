// The test programs' main: no test may reach a real system bus.
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char **argv)
{
    // GLib caches its system-bus connection, so this must be set before any test connects.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/stream-status-test-bus", 0);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
