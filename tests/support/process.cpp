// Child processes for tests, always bounded in time and stopped by their own PID.
#include "support/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Runs child processes for tests and bounds how long each may take, on a monotonic clock that
// setting the system time does not move. One path forks a child, feeds and drains its pipes in a
// single poll loop, then reaps it; the other leaves it running behind a pid and an output
// descriptor held by the caller. Both build their argument arrays before the fork and have the
// child ask for SIGKILL on its parent's death before it executes. Once a background child is
// reaped, its handle is reset, so that later calls do not touch a pid the system may have given to
// another process.
long long now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The pointers lead into `strings`, which must outlive the result unchanged. The closing null is
// the end mark execve needs.
std::vector<char *> c_strings(const std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string &s : strings)
        pointers.push_back(const_cast<char *>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

std::string signal_words(int signal_number)
{
    return "ended by signal " + std::to_string(signal_number) + " (" + strsignal(signal_number) +
           ")";
}

// The wait status in words.
std::string wait_status_words(int status)
{
    if (WIFSIGNALED(status))
        return signal_words(WTERMSIG(status));
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// Polls every 2 ms without blocking; past the deadline it kills the child and blocks until it is
// reaped, so no zombie stays. `timed_out` is written only then, so the caller must start it at
// false. A child ended by a signal gives -1.
int wait_exit(pid_t pid, int timeout_ms, bool *timed_out, int *signal_number = nullptr)
{
    const long long deadline = now_ms() + timeout_ms;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (now_ms() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            *timed_out = true;
            break;
        }
        usleep(2000);
    }
    if (signal_number != nullptr)
        *signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a child before its exec: a test that dies (a timeout, a crash) takes the child with it,
// since only a test that ends normally stops what it started.
void die_with_parent(pid_t parent)
{
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. One that died earlier
    // shows here as a changed parent pid, which is why callers take their pid before the fork.
    if (getppid() != parent)
        _exit(127);
}

} // namespace

std::string how_it_ended(const process_result &result)
{
    std::string words = result.signal != 0
                            ? signal_words(result.signal)
                            : "exited with status " + std::to_string(result.exit_status);
    words += " after " + std::to_string(result.elapsed_ms) + " ms";
    if (result.timed_out)
        words += ", killed by the test at its time limit";
    return words;
}

// Unset, non-numeric, zero and negative values all give 1; "10" gives 10.
int timeout_scale()
{
    const char *scale = getenv("STREAM_STATUS_TIMEOUT_SCALE");
    return scale != nullptr && atoi(scale) > 0 ? atoi(scale) : 1;
}

std::vector<std::string> target_command(std::vector<std::string> argv)
{
#ifdef TARGET_LAUNCHER
    // Space-separated words, as CMake joined its emulator list.
    std::vector<std::string> command;
    const std::string launcher = TARGET_LAUNCHER;
    size_t start = 0;
    while (start < launcher.size()) {
        // The last word has no space after it, so find gives npos; clamping to the size lets
        // `start` pass the end instead of wrapping to 0. With "a  b", the empty stretch at 2 is
        // skipped and the words are "a" and "b".
        const size_t end = std::min(launcher.find(' ', start), launcher.size());
        if (end > start)
            command.push_back(launcher.substr(start, end - start));
        start = end + 1;
    }
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
#else
    return argv;
#endif
}

process_result run_process(const std::vector<std::string> &argv,
                           const std::vector<std::string> &env, const std::string &input,
                           int timeout_ms)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        abort();
    std::vector<char *> args = c_strings(argv);
    std::vector<char *> envp = c_strings(env);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        die_with_parent(parent);
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The child must not keep the write end of its own input, or it would never see end of
        // file there.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        // execve does not search PATH, so `argv[0]` must be a path. If it fails, the caller sees
        // exit status 127.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // While the parent held these write ends, its reads would never reach end of file, even after
    // the child had ended.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    signal(SIGPIPE, SIG_IGN); // the child may refuse a body without reading it
    // A body larger than the pipe's free room is then written in parts, and the loop can drain
    // output in between. A blocking write could deadlock with a child that is itself blocked on a
    // full output pipe.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);

    process_result result;
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    const long long started = now_ms();
    const long long deadline = started + timeout_ms;
    int open_outputs = 2;
    while (open_outputs > 0 && now_ms() < deadline) {
        // An output already closed has descriptor -1, which poll skips. The input comes last so
        // that a count of 2 leaves it out.
        pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (poll(fds, in_fd >= 0 ? 3 : 2, 50) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            // A pipe closed with nothing left to read may report only POLLHUP; the read then
            // returns 0, which counts as its end.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0)
                continue;
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
                open_outputs--;
            }
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = write(in_fd, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            // A failed write just ends the feeding, since a child may answer without reading its
            // whole body.
            if (n < 0 || written == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    for (int fd : {in_fd, out_pipe[0], err_pipe[0]})
        if (fd >= 0)
            close(fd);
    // Closed outputs do not prove that the child has exited, so the wait gets the rest of the same
    // limit: of 20000 ms, with 150 used, 19850 remain.
    const long long left = deadline - now_ms();
    result.exit_status =
        wait_exit(pid, left > 0 ? static_cast<int>(left) : 0, &result.timed_out, &result.signal);
    result.elapsed_ms = now_ms() - started;
    return result;
}

background_process start_background(const std::vector<std::string> &argv,
                                    const std::vector<std::string> &extra_env)
{
    int out_pipe[2];
    if (pipe(out_pipe) != 0)
        abort();
    // An extra variable replaces an inherited one of the same name.
    const auto overridden = [&](const char *entry) {
        for (const std::string &extra : extra_env) {
            // The length includes the '=', so "PATH=/x" compares five characters and leaves
            // "PATH_EXTRA=..." alone. Each extra entry must therefore contain an '='.
            const size_t name_length = extra.find('=') + 1;
            if (strncmp(entry, extra.c_str(), name_length) == 0)
                return true;
        }
        return false;
    };
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++)
        if (!overridden(*e))
            env.emplace_back(*e);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char *> args = c_strings(argv);
    std::vector<char *> envp = c_strings(env);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        die_with_parent(parent);
        dup2(out_pipe[1], 1);
        close(out_pipe[0]);
        close(out_pipe[1]);
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(out_pipe[1]);
    return {pid, out_pipe[0]};
}

// Reads single bytes so that whatever follows the newline stays in the pipe for the next call. On
// false, `line` holds the part read so far.
bool read_line(background_process &child, std::string *line, int timeout_ms)
{
    line->clear();
    const long long deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
        pollfd fd = {child.out_fd, POLLIN, 0};
        if (poll(&fd, 1, 50) <= 0)
            continue;
        char c = 0;
        if (read(child.out_fd, &c, 1) != 1)
            return false;
        if (c == '\n')
            return true;
        line->push_back(c);
    }
    return false;
}

int stop_background(background_process &child, int timeout_ms)
{
    // kill() with pid 0 or -1 would signal a whole group or every process it may reach, so an
    // empty handle must stop here.
    if (child.pid <= 0)
        return -1;
    kill(child.pid, SIGTERM);
    bool timed_out = false;
    const int status = wait_exit(child.pid, timeout_ms, &timed_out);
    if (child.out_fd >= 0)
        close(child.out_fd);
    child = {};
    return status;
}

std::string ended_by_itself(background_process &child)
{
    if (child.pid <= 0)
        return "";
    int status = 0;
    // WNOHANG gives 0 while the child still runs, and the handle then stays as it was.
    if (waitpid(child.pid, &status, WNOHANG) != child.pid)
        return "";
    if (child.out_fd >= 0)
        close(child.out_fd);
    child = {};
    return wait_status_words(status);
}
