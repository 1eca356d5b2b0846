// Starts and stops the private bus and the simulator by the PIDs the test started.
#include "support/bus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#if !defined(STREAM_SIMULATOR) || !defined(PRIVATE_BUS_CONFIG) || !defined(REFUSING_BUS_CONFIG)
#error "STREAM_SIMULATOR and PRIVATE_BUS_CONFIG must name the simulator and the bus configuration"
#endif

// Returns once the daemon has printed its address. When that fails, the directory and daemon are
// already recorded in bus, so stop_private_bus can clean them up.
bool start_private_bus(private_bus *bus, bus_policy policy)
{
    const char *config = policy == bus_policy::open ? PRIVATE_BUS_CONFIG : REFUSING_BUS_CONFIG;
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/stream-status-bus-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return false;
    bus->directory = pattern;
    // With --nofork the daemon stays in the process started here, the one stopped later. The
    // socket name under unix:dir is picked by the daemon, so the address has to be read from its
    // output.
    bus->daemon = start_background({"/usr/bin/dbus-daemon", "--nofork",
                                    std::string("--config-file=") + config,
                                    "--address=unix:dir=" + bus->directory, "--print-address=1"});
    return read_line(bus->daemon, &bus->address, 10000) && !bus->address.empty();
}

void stop_private_bus(private_bus *bus)
{
    stop_background(bus->daemon);
    // The daemon goes first because its socket lives in this directory. An empty name means that
    // no directory was made.
    if (!bus->directory.empty()) {
        const std::string command = "rm -rf '" + bus->directory + "'";
        (void)system(command.c_str());
    }
}

void expect_bus_ran_throughout(private_bus *bus)
{
    const std::string ending = ended_by_itself(bus->daemon);
    // The daemon exits with status 0 on SIGTERM.
    EXPECT_EQ(ending, "") << "the test's dbus-daemon " << ending
                          << " before the test stopped it: a signal from outside the test?";
}

std::string write_file(const std::string &directory, const std::string &name,
                       const std::string &text)
{
    std::string path = directory + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

bool start_simulator(const private_bus &bus, const std::string &fixture_path,
                     simulator_process *simulator, const std::vector<std::string> &extra_args)
{
    std::vector<std::string> argv = {STREAM_SIMULATOR, "--address", bus.address};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    if (!fixture_path.empty())
        argv.push_back(fixture_path);
    // The simulator is only the test's stand-in: under the sanitizers it may unwind the fast
    // way, which makes generating thousands of streams take seconds rather than most of a minute.
    std::vector<std::string> env;
    // Appended after a colon, the added option keeps the caller's settings and overrides an
    // earlier value of the same option.
    if (const char *asan = getenv("ASAN_OPTIONS"))
        env.push_back(std::string("ASAN_OPTIONS=") + asan + ":fast_unwind_on_malloc=1");
    simulator->child = start_background(target_command(argv), env);
    // Waiting for the ready line keeps a test from making requests before the simulator has
    // announced itself.
    return read_line(simulator->child, &simulator->ready_line, 20000 * timeout_scale()) &&
           simulator->ready_line.find("ready") != std::string::npos;
}

void stop_simulator(simulator_process *simulator)
{
    stop_background(simulator->child);
}
