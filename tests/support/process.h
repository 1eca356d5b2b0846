// Runs a child process for a test: environment in, standard input fed, output captured, bounded.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct process_result {
    int exit_status = -1; // -1 when the child did not exit normally
    int signal = 0;       // the signal that ended it instead (SIGKILL after a timeout)
    bool timed_out = false;
    long long elapsed_ms = 0; // from the start to the reaping
    std::string out;
    std::string err;
};

// How the child ended, for failure messages: "exited with status N after T ms", or the signal
// that ended it (a signal the test did not send came from outside: the sanitizers end a child
// with an exit status, not a signal).
std::string how_it_ended(const process_result &result);

// Runs `argv` with exactly `env` as its environment, feeding `input`; kills it after `timeout_ms`.
process_result run_process(const std::vector<std::string> &argv,
                           const std::vector<std::string> &env, const std::string &input,
                           int timeout_ms = 20000);

// `argv` for a program built with the tests. In a cross build the tests themselves run under
// user emulation and a child built for the target cannot be executed directly (no binfmt_misc
// is assumed), so the emulator the build was configured with is put in front.
std::vector<std::string> target_command(std::vector<std::string> argv);

// How many times longer children may take: $STREAM_STATUS_TIMEOUT_SCALE, for the slow
// sanitizer and valgrind runs; 1 when unset.
int timeout_scale();

// A background child whose standard output is read line by line.
struct background_process {
    pid_t pid = -1;
    int out_fd = -1;
};

// Starts `argv` with `extra_env` ("NAME=value") added to, or replacing in, this environment.
background_process start_background(const std::vector<std::string> &argv,
                                    const std::vector<std::string> &extra_env = {});

// Reads one line of the child's output, waiting at most `timeout_ms`; false on timeout or EOF.
bool read_line(background_process &child, std::string *line, int timeout_ms = 10000);

// Sends SIGTERM to exactly this child and reaps it (SIGKILL after `timeout_ms`); its exit status.
int stop_background(background_process &child, int timeout_ms = 5000);

// "" while the child runs; once it has ended by itself, how it ended (its exit status or
// signal), and it is reaped and forgotten, so that stop_background leaves it alone.
std::string ended_by_itself(background_process &child);
