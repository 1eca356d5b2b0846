// Signals, backtraces and core files of crashed children, for the failure message.
#include "support/crash_report.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <execinfo.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

// Explains how a child process died, in two halves joined by a file descriptor. In the process
// that may crash, report_crashes_to installs a handler that writes the signal number and a
// backtrace to the descriptor, then lets the signal take its default course. Once that process has
// been waited for, ending_of turns its wait status into words, looks for a core file and appends
// what the handler wrote.
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// A signal handler gets no argument of ours, so the descriptor is kept here; it must be set before
// the handlers are installed.
int report_fd = -1;

// Writes `text` whole, as far as the descriptor takes it; async-signal-safe.
void write_all(int fd, const char *text, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        // An error other than EINTR, or no progress, gives up quietly: a handler has nobody to
        // tell.
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

void write_text(int fd, const char *text)
{
    write_all(fd, text, strlen(text));
}

// Runs inside a signal handler, so it formats the number by hand instead of using printf
// functions, and uses backtrace_symbols_fd, which does not call malloc.
void report_and_die(int signal_number)
{
    char digits[12];
    size_t at = sizeof digits;
    digits[--at] = '\0';
    // Fills the buffer from its end: 11 puts '1' at index 10 and again at 9, and the text starts
    // at 9. The second condition forces one pass, so 0 would give "0".
    for (int n = signal_number; n > 0 || at == sizeof digits - 1; n /= 10)
        digits[--at] = static_cast<char>('0' + n % 10);
    write_text(report_fd, "signal ");
    write_text(report_fd, digits + at);
    write_text(report_fd, ", backtrace:\n");
    void *frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), report_fd);
    // SA_RESETHAND put the default back: raised again, the signal ends the process with a core.
    (void)raise(signal_number);
}

// The core files in the working directory that name `pid` (the kernel's "core.PID", qemu's
// "qemu_PROGRAM_DATE_PID.core"), or a plain "core" (the kernel's default pattern).
std::string core_files_of(pid_t pid)
{
    const std::string by_pid = "." + std::to_string(pid);
    const std::string qemu_suffix = "_" + std::to_string(pid) + ".core";
    std::string found;
    DIR *directory = opendir(".");
    if (directory == nullptr)
        return found;
    char cwd[4096] = "";
    (void)!getcwd(cwd, sizeof cwd);
    for (dirent *entry = readdir(directory); entry != nullptr; entry = readdir(directory)) {
        const std::string name = entry->d_name;
        // The size test keeps the subtraction below from wrapping round. The suffix's leading
        // underscore keeps PID 42 from matching a file of PID 142.
        const bool ends_qemu =
            name.size() > qemu_suffix.size() &&
            name.compare(name.size() - qemu_suffix.size(), std::string::npos, qemu_suffix) == 0;
        if (name == "core" || name == "core" + by_pid || ends_qemu)
            found += std::string(found.empty() ? "" : ", ") + cwd + "/" + name;
    }
    closedir(directory);
    return found;
}

} // namespace

void report_crashes_to(int fd)
{
    report_fd = fd;
    // backtrace() loads its unwinder on first use, which is no work for a signal handler.
    void *frame[1];
    (void)backtrace(frame, 1);
    // Signals that already have a handler or are ignored keep their setting.
    for (int signal_number : fatal_signals) {
        struct sigaction current = {};
        if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL)
            continue;
        struct sigaction crash = {};
        crash.sa_handler = report_and_die;
        // Without SA_NODEFER the signal is blocked while the handler runs, so the one it raises
        // takes effect when it returns.
        crash.sa_flags = SA_RESETHAND;
        (void)sigaction(signal_number, &crash, nullptr);
    }
}

std::string ending_of(pid_t pid, int wait_status, int report_fd)
{
    if (WIFEXITED(wait_status))
        return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
    if (!WIFSIGNALED(wait_status))
        return "ended with wait status " + std::to_string(wait_status);
    const int signal_number = WTERMSIG(wait_status);
    std::string text =
        "killed by signal " + std::to_string(signal_number) + " (" + strsignal(signal_number) + ")";
    const std::string cores = core_files_of(pid);
    if (!cores.empty()) {
        text += ", core: " + cores;
        if (cores.find("/qemu_") != std::string::npos)
            text += " (tests/faults/qemu-core-backtrace PROGRAM CORE names its frames)";
    } else if (WCOREDUMP(wait_status)) {
        // The kernel reports a dump but none was found in the working directory, so its pattern is
        // quoted to show where to look.
        std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
        std::string pattern;
        std::getline(pattern_file, pattern);
        text += ", its core went to the pattern " + pattern;
    } else {
        rlimit core_limit = {};
        if (getrlimit(RLIMIT_CORE, &core_limit) == 0 && core_limit.rlim_cur == 0)
            text += ", no core file (the core size limit is 0; ulimit -c unlimited keeps one)";
    }
    const std::string report = text_of(report_fd);
    return text + (report.empty() ? "" : "\n" + report);
}

std::string text_of(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    // pread takes its own offset, so the whole file is read from the start wherever writing left
    // the file position.
    for (off_t at = 0; (got = pread(fd, buffer, sizeof buffer, at)) > 0; at += got)
        text.append(buffer, static_cast<size_t>(got));
    return text;
}
