/* Preloaded into the program by the HTTP tests to reach its internal-error answers over HTTP:
 * makes jansson's json_dumps fail. FAIL_JSON_DUMPS=indented fails only the indented dump of a
 * success envelope (the error envelope then still builds: error 1100), =all fails every dump
 * (the program falls back to its fixed 500 body). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <jansson.h>
#include <stdlib.h>
#include <string.h>

char *json_dumps(const json_t *json, size_t flags)
{
    const char *mode = getenv("FAIL_JSON_DUMPS");
    if (mode != NULL && (strcmp(mode, "all") == 0 ||
                         (strcmp(mode, "indented") == 0 && (flags & JSON_MAX_INDENT) != 0)))
        return NULL;
    char *(*real)(const json_t *, size_t) =
        (char *(*)(const json_t *, size_t))dlsym(RTLD_NEXT, "json_dumps");
    return real != NULL ? real(json, flags) : NULL;
}
