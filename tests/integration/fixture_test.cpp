// The test fixtures' own promises: a test that dies leaves no bus or simulator running, and a
// child that a signal from outside ends is reported as such.
#include "support/bus.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Whether `pid` has ended: gone, or a zombie its new parent has not reaped yet.
bool has_ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    const size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() &&
           (text[name_end + 2] == 'Z' || text[name_end + 2] == 'X');
}

// Waits up to `timeout_ms` for `pid`, no child of this process, to end.
bool ends_within(pid_t pid, int timeout_ms)
{
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (has_ended(pid))
            return true;
        usleep(10000);
    }
    return false;
}

// How `child` ended, once it has, within `timeout_ms`; "" if it runs still.
std::string ended_within(background_process &child, int timeout_ms)
{
    std::string ending;
    for (int waited = 0; waited < timeout_ms && ending.empty(); waited += 10) {
        ending = ended_by_itself(child);
        if (ending.empty())
            usleep(10000);
    }
    return ending;
}

// What the killed test started, as it reports it through a pipe.
struct started_fixture {
    pid_t pids[2];       // the bus and the simulator
    char directory[256]; // the bus's directory, which the killed test cannot remove
};

// ctest kills a test that outlives its timeout with SIGKILL: no destructor, no TearDown runs.
TEST(TestFixtures, EndWithATestThatIsKilled)
{
    int pids[2];
    ASSERT_EQ(pipe(pids), 0);
    const pid_t test = fork();
    if (test == 0) {
        private_bus bus;
        simulator_process simulator;
        const bool started = start_private_bus(&bus) && start_simulator(bus, "", &simulator);
        started_fixture told = {{bus.daemon.pid, simulator.child.pid}, {}};
        (void)g_strlcpy(told.directory, bus.directory.c_str(), sizeof told.directory);
        (void)!write(pids[1], &told, sizeof told);
        if (started)
            pause();
        _exit(1);
    }
    close(pids[1]);
    started_fixture fixture = {{-1, -1}, {}};
    ASSERT_EQ(read(pids[0], &fixture, sizeof fixture), ssize_t(sizeof fixture));
    close(pids[0]);
    kill(test, SIGKILL);
    waitpid(test, nullptr, 0);
    for (const pid_t child : fixture.pids) {
        SCOPED_TRACE(child);
        ASSERT_GT(child, 0);
        if (!ends_within(child, 5000)) {
            ADD_FAILURE() << "the fixture's child outlived its test";
            kill(child, SIGKILL);
        }
    }
    private_bus left_behind; // its directory alone: the daemon is gone
    left_behind.directory = fixture.directory;
    stop_private_bus(&left_behind);
}

// A signal the test did not send is what the failure message must name: a program that is
// ended by one has given no answer of its own, and a bus that is gives none to anybody.
TEST(TestFixtures, NameTheSignalThatEndedAChild)
{
    const process_result ended = run_process({"/bin/sh", "-c", "kill -TERM $$"}, {}, "");
    EXPECT_EQ(ended.exit_status, -1);
    EXPECT_EQ(ended.signal, SIGTERM);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(how_it_ended(ended).rfind("ended by signal 15 (", 0), 0u) << how_it_ended(ended);

    const process_result exited = run_process({"/bin/sh", "-c", "exit 3"}, {}, "");
    EXPECT_EQ(exited.signal, 0);
    EXPECT_EQ(how_it_ended(exited).rfind("exited with status 3 after ", 0), 0u)
        << how_it_ended(exited);

    background_process sleeper = start_background({"/bin/sleep", "100"});
    EXPECT_EQ(ended_by_itself(sleeper), "");
    kill(sleeper.pid, SIGTERM);
    EXPECT_EQ(ended_within(sleeper, 10000).rfind("ended by signal 15 (", 0), 0u);
    EXPECT_EQ(sleeper.pid, -1) << "reaped and forgotten, so that the teardown leaves it alone";

    // The daemon catches SIGTERM and exits with status 0: ended all the same.
    private_bus bus;
    ASSERT_TRUE(start_private_bus(&bus));
    EXPECT_EQ(ended_by_itself(bus.daemon), "");
    kill(bus.daemon.pid, SIGTERM);
    EXPECT_NE(ended_within(bus.daemon, 10000), "");
    stop_private_bus(&bus);
}

} // namespace
