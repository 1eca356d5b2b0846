/* Preloaded into the program by the device tests: appends one line to $START_MARKER_FILE each
 * time the program starts, so a test can tell that a web server refused a request without
 * starting the program. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void mark_start(void)
{
    const char *path = getenv("START_MARKER_FILE");
    if (path == NULL)
        return;
    FILE *file = fopen(path, "a");
    if (file == NULL)
        return;
    fprintf(file, "%ld\n", (long)getpid());
    fclose(file);
}
