/* Preloaded into the program under test: appends each syslog() call to $SYSLOG_CAPTURE_FILE as
 * "<priority> <message>" lines, so tests can assert messages and priorities. The priority is the
 * whole value the message goes out with, facility included: the call's own, or the one an
 * openlog() set; with neither, the system's default applies and the line shows the level alone.
 * An openlog() call is itself written as a line, "openlog <ident> <option> <facility>", which no
 * test takes for a message of the program. */
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

static int opened_facility; /* 0 until an openlog() names one */

static FILE *open_capture(void)
{
    const char *path = getenv("SYSLOG_CAPTURE_FILE");
    return path != NULL ? fopen(path, "a") : NULL;
}

static void capture(int priority, const char *format, va_list args)
{
    FILE *file = open_capture();
    if (file == NULL)
        return;
    fprintf(file, "%d ", (priority & LOG_FACMASK) != 0 ? priority : priority | opened_facility);
    /* clang-tidy's analyzer takes the list from __syslog_chk below for one never started; every
     * caller here starts it or was handed a started one. */
    vfprintf(file, format, args); /* NOLINT(clang-analyzer-valist.Uninitialized) */
    fputc('\n', file);
    fclose(file);
}

void openlog(const char *ident, int option, int facility)
{
    opened_facility = facility & LOG_FACMASK;
    FILE *file = open_capture();
    if (file == NULL)
        return;
    fprintf(file, "openlog %s %d %d\n", ident != NULL ? ident : "(null)", option, facility);
    fclose(file);
}

void vsyslog(int priority, const char *format, va_list args)
{
    capture(priority, format, args);
}

void syslog(int priority, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    capture(priority, format, args);
    va_end(args);
}

/* Fortified builds call these instead. */
void __vsyslog_chk(int priority, int flag, const char *format, va_list args)
{
    (void)flag;
    capture(priority, format, args);
}

void __syslog_chk(int priority, int flag, const char *format, ...)
{
    va_list args;
    (void)flag;
    va_start(args, format);
    capture(priority, format, args);
    va_end(args);
}
