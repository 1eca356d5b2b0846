/* Preloaded into the program by the HTTP tests to reach its internal-error answers over HTTP:
 * makes jansson's json_dump_callback, through which the program serialises every envelope, fail.
 * FAIL_JSON_DUMP=indented fails only the indented dump of a success envelope (the error
 * envelope then still builds: error 1100), =all fails every dump (the program falls back to its
 * fixed 500 body). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <jansson.h>
#include <stdlib.h>
#include <string.h>

int json_dump_callback(const json_t *json, json_dump_callback_t callback, void *data, size_t flags)
{
    const char *mode = getenv("FAIL_JSON_DUMP");
    if (mode != NULL && (strcmp(mode, "all") == 0 ||
                         (strcmp(mode, "indented") == 0 && (flags & JSON_MAX_INDENT) != 0)))
        return -1;
    int (*real)(const json_t *, json_dump_callback_t, void *, size_t) =
        (int (*)(const json_t *, json_dump_callback_t, void *, size_t))dlsym(RTLD_NEXT,
                                                                             "json_dump_callback");
    return real != NULL ? real(json, callback, data, flags) : -1;
}
