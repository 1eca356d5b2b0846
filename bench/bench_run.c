/* bench-run: times whole CGI processes as a web server starts them (CGI environment, body on
 * standard input, output read through a pipe), interleaving the commands round by round so the
 * machine's drift hits all alike, and prints medians, spreads, peak RSS and paired ratios as
 * JSON.
 *
 *   bench-run RUNS WARMUP SPECFILE
 *
 * SPECFILE has one tab-separated line per command or ratio:
 *   cmd    NAME  BODY  PROGRAM [ARG...]   (a POST of BODY)
 *   get    NAME  PROGRAM [ARG...]         (a GET without a body, as a scrape)
 *   ratio  NAME_A  NAME_B          (A over B, taken per round, then summarised) */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { max_commands = 32, max_args = 16, max_line = 4096 };

struct command {
    char *name;
    const char *method;
    char *body;
    char *argv[max_args + 1];
    double *ms;
    double *rss_kb;
    long bytes;
    int failures;
};

struct ratio {
    int a, b;
};

static struct command commands[max_commands];
static int command_count;
static struct ratio ratios[max_commands];
static int ratio_count;

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int find_command(const char *name)
{
    for (int i = 0; i < command_count; i++)
        if (strcmp(commands[i].name, name) == 0)
            return i;
    fprintf(stderr, "bench-run: no command %s\n", name);
    exit(2);
}

static void read_spec(const char *path, int runs)
{
    FILE *spec = fopen(path, "r");
    if (spec == NULL) {
        perror(path);
        exit(2);
    }
    char line[max_line];
    while (fgets(line, sizeof line, spec) != NULL) {
        line[strcspn(line, "\n")] = '\0';
        char *fields[max_args + 4];
        int count = 0;
        for (char *save = NULL, *field = strtok_r(line, "\t", &save);
             field != NULL && count < max_args + 3; field = strtok_r(NULL, "\t", &save))
            fields[count++] = strdup(field);
        if (count == 0) /* an empty line */
            continue;
        const int is_get = strcmp(fields[0], "get") == 0;
        const int first_arg = is_get ? 2 : 3;
        if (count > first_arg && (is_get || strcmp(fields[0], "cmd") == 0) &&
            command_count < max_commands) {
            struct command *c = &commands[command_count++];
            c->name = fields[1];
            c->method = is_get ? "GET" : "POST";
            c->body = is_get ? "" : fields[2];
            for (int i = first_arg; i < count; i++)
                c->argv[i - first_arg] = fields[i];
            c->ms = calloc(runs, sizeof *c->ms);
            c->rss_kb = calloc(runs, sizeof *c->rss_kb);
            free(fields[0]); /* the command keeps the others */
        } else if (count == 3 && strcmp(fields[0], "ratio") == 0 && ratio_count < max_commands) {
            ratios[ratio_count].a = find_command(fields[1]);
            ratios[ratio_count].b = find_command(fields[2]);
            ratio_count++;
            for (int i = 0; i < count; i++)
                free(fields[i]);
        } else {
            fprintf(stderr, "bench-run: bad spec line starting %s\n", fields[0]);
            exit(2);
        }
    }
    fclose(spec);
}

/* Runs one command once; returns its wall time in ms and stores its peak RSS. */
static double run_once(struct command *c, char **envp, double *rss_kb)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        perror("pipe");
        exit(2);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    const double start = now_ms();
    pid_t pid;
    int error = posix_spawn(&pid, c->argv[0], &actions, NULL, c->argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (error != 0) {
        fprintf(stderr, "bench-run: cannot start %s: %s\n", c->argv[0], strerror(error));
        exit(2);
    }
    /* The body is far below a pipe's capacity: it goes in whole before the output is read. */
    if (write(in[1], c->body, strlen(c->body)) < 0)
        perror("write");
    close(in[1]);
    char buffer[65536];
    long bytes = 0;
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            bytes += got;
    close(out[0]);
    int status;
    struct rusage usage;
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR)
        ;
    const double elapsed = now_ms() - start;
    *rss_kb = (double)usage.ru_maxrss;
    c->bytes = bytes;
    if (!WIFEXITED(status) || bytes == 0)
        c->failures++;
    return elapsed;
}

static int compare(const void *a, const void *b)
{
    const double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* Quantile q of n values (sorted copy), by linear interpolation. */
static double quantile(const double *values, int n, double q)
{
    double *sorted = malloc(n * sizeof *sorted);
    memcpy(sorted, values, n * sizeof *sorted);
    qsort(sorted, n, sizeof *sorted, compare);
    const double at = q * (n - 1);
    const int low = (int)at;
    const double result =
        low + 1 < n ? sorted[low] + (at - low) * (sorted[low + 1] - sorted[low]) : sorted[low];
    free(sorted);
    return result;
}

static void print_summary(const char *key, const double *values, int n, const char *tail)
{
    printf(
        "\"%s\": {\"median\": %.4f, \"p25\": %.4f, \"p75\": %.4f, \"min\": %.4f, \"max\": %.4f}%s",
        key, quantile(values, n, 0.5), quantile(values, n, 0.25), quantile(values, n, 0.75),
        quantile(values, n, 0), quantile(values, n, 1), tail);
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: bench-run RUNS WARMUP SPECFILE\n");
        return 2;
    }
    const int runs = atoi(argv[1]), warmup = atoi(argv[2]);
    if (runs < 1 || warmup < 0)
        return 2;
    read_spec(argv[3], runs);

    static char content_length[48];
    static char method[32];
    const char *bus = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    static char bus_entry[1024];
    snprintf(bus_entry, sizeof bus_entry, "DBUS_SYSTEM_BUS_ADDRESS=%s", bus != NULL ? bus : "");
    char *envp[] = {method,
                    content_length,
                    "CONTENT_TYPE=application/json",
                    "GATEWAY_INTERFACE=CGI/1.1",
                    "SERVER_PROTOCOL=HTTP/1.1",
                    bus_entry,
                    NULL};

    /* A local count: the analyzer cannot tell that the calls below leave the global alone. */
    const int n = command_count;
    int order[max_commands];
    for (int k = 0; k < n; k++)
        order[k] = k;
    unsigned seed = 1;
    for (int round = 0; round < warmup + runs; round++) {
        /* A fresh order each round (fixed seed, so runs repeat): no command always runs first,
         * nor always right after the same other one, whose after-effects it would inherit. */
        for (int k = n - 1; k > 0; k--) {
            const int pick = rand_r(&seed) % (k + 1);
            const int kept = order[k];
            order[k] = order[pick];
            order[pick] = kept;
        }
        for (int k = 0; k < n; k++) {
            struct command *c = &commands[order[k]];
            snprintf(method, sizeof method, "REQUEST_METHOD=%s", c->method);
            snprintf(content_length, sizeof content_length, "CONTENT_LENGTH=%zu", strlen(c->body));
            double rss;
            const double ms = run_once(c, envp, &rss);
            if (round >= warmup) {
                c->ms[round - warmup] = ms;
                c->rss_kb[round - warmup] = rss;
            }
        }
    }

    printf("{\"runs\": %d, \"warmup\": %d, \"commands\": [\n", runs, warmup);
    for (int i = 0; i < command_count; i++) {
        const struct command *c = &commands[i];
        printf("  {\"name\": \"%s\", \"bytes\": %ld, \"failures\": %d, ", c->name, c->bytes,
               c->failures);
        print_summary("ms", c->ms, runs, ", ");
        print_summary("rss_kb", c->rss_kb, runs, i + 1 < command_count ? "},\n" : "}\n");
    }
    printf("], \"ratios\": [\n");
    double *time_ratio = malloc(runs * sizeof *time_ratio);
    double *rss_ratio = malloc(runs * sizeof *rss_ratio);
    for (int i = 0; i < ratio_count; i++) {
        const struct command *a = &commands[ratios[i].a], *b = &commands[ratios[i].b];
        for (int r = 0; r < runs; r++) {
            time_ratio[r] = a->ms[r] / b->ms[r];
            rss_ratio[r] = a->rss_kb[r] / b->rss_kb[r];
        }
        printf("  {\"a\": \"%s\", \"b\": \"%s\", ", a->name, b->name);
        print_summary("ms", time_ratio, runs, ", ");
        print_summary("rss_kb", rss_ratio, runs, i + 1 < ratio_count ? "},\n" : "}\n");
    }
    printf("]}\n");
    free(time_ratio);
    free(rss_ratio);
    return 0;
}
