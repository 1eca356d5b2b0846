// What a child process that died of a signal leaves for the failure message: its signal, its
// backtrace and its core file.
#pragma once

#include <string>
#include <sys/types.h>

// In a child: a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) writes its number and a
// backtrace to `fd`, then ends the child as the signal would, core and all. Signals that already
// have a handler (a sanitizer's) keep it.
void report_crashes_to(int fd);

// How child `pid` ended, from its wait status, in words: the exit status, or the signal with
// what report_crashes_to() wrote to `report_fd` and the core file it left in the working
// directory, where the platform wrote one there.
std::string ending_of(pid_t pid, int wait_status, int report_fd);

// The whole of what file `fd` holds, from its start (a child's memory file, say).
std::string text_of(int fd);
