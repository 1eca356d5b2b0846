// A private D-Bus daemon and the stream simulator on it, for tests that need the bus.
#pragma once

#include "support/process.h"

#include <string>

// A dbus-daemon of the test's own, listening on a Unix socket in a temporary directory.
struct private_bus {
    background_process daemon;
    std::string address;
    std::string directory;
};

// Which policy the daemon enforces.
enum class bus_policy {
    open,             // every client may own any name and call anything
    refuses_streamer, // as open, but calls to the streaming service are refused (AccessDenied)
};

// Starts the daemon and reads its address from its output (no sleeping); false on failure.
bool start_private_bus(private_bus *bus, bus_policy policy = bus_policy::open);
void stop_private_bus(private_bus *bus);

// A test failure when the daemon ended before the test stopped it: no test stops it by other
// means, so it was killed from outside (a signal sent to a PID it had been given, say), and
// whatever failed after that failed for want of the bus.
void expect_bus_ran_throughout(private_bus *bus);

// Writes `text` to a file in `directory`; returns its path.
std::string write_file(const std::string &directory, const std::string &name,
                       const std::string &text);

// A simulator that owns the streaming service's name on `bus`.
struct simulator_process {
    background_process child;
    std::string ready_line;
};

// Starts the simulator with the fixture and optional extra arguments, and waits for its ready line.
bool start_simulator(const private_bus &bus, const std::string &fixture_path,
                     simulator_process *simulator, const std::vector<std::string> &extra_args = {});
void stop_simulator(simulator_process *simulator);
