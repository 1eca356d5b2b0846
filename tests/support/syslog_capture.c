/* Preloaded into the program under test: appends each syslog() call to $SYSLOG_CAPTURE_FILE as
 * "<priority> <message>" lines, so tests can assert messages and priorities. */
#define _GNU_SOURCE
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>

static void capture(int priority, const char *format, va_list args)
{
    const char *path = getenv("SYSLOG_CAPTURE_FILE");
    if (path == NULL)
        return;
    FILE *file = fopen(path, "a");
    if (file == NULL)
        return;
    fprintf(file, "%d ", LOG_PRI(priority));
    vfprintf(file, format, args);
    fputc('\n', file);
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
