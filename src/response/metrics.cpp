// Writes one scrape of the streams as Prometheus text (format 0.0.4) through the CGI layer.
// The streams come from the shared collector's sink; the headers go out once the text is whole.
#include "response/metrics-private.h"

#include "response/answer.h"
#include "streams/checks.h"

#include <jansson.h>

namespace
{

constexpr const char *exposition_type = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char *refusal_type = "text/plain; charset=utf-8";

struct refusal_entry {
    metrics_refusal refusal; // the row's own index in the table
    const char *status;
    const char *allow; // the Allow header's value, or NULL for none
    const char *body;
};

// Indexed by metrics_refusal. HTTP wants a 405 to name the methods that are allowed.
constexpr refusal_entry refusal_table[] = {
    {metrics_refusal::method_not_allowed, "405 Method Not Allowed", "GET, HEAD",
     "Method Not Allowed: the metrics answer GET and HEAD\n"},
    {metrics_refusal::internal, "500 Internal Server Error", nullptr, "Internal error\n"},
};
constexpr bool rows_sit_at_their_refusals()
{
    for (size_t index = 0; index < G_N_ELEMENTS(refusal_table); index++) {
        if (static_cast<size_t>(refusal_table[index].refusal) != index)
            return false;
    }
    return true;
}
static_assert(rows_sit_at_their_refusals(), "each row of the refusal table at its index");

// The stream_info labels after `object`, each with the stream key it shows.
struct info_label {
    const char *label;
    const char *key;
};

constexpr info_label info_labels[] = {
    {"id", "id"},
    {"path", "path"},
    {"direction", "direction"},
    {"media", "media"},
    {"mime", "mime"},
    {"state", "state"},
    {"transport", "transport_protocol"},
    {"multicast", "multicast"},
    {"encrypted", "encrypted"},
};

// The labels streams are counted by, each with its normalised words; each count_index() axis
// has one place more than its words, for streams without the key (an empty label value).
struct count_label {
    const char *label;
    const allowed_words &words;
};

const count_label count_labels[] = {
    {"direction", direction_words},
    {"media", media_words},
    {"state", state_words},
};

size_t axis_size(const count_label &axis)
{
    return axis.words.count + 1;
}

size_t count_cells()
{
    size_t cells = 1;
    for (const count_label &axis : count_labels)
        cells *= axis_size(axis);
    return cells;
}

// The place of `word` among the axis's reported words; the last place for no word.
size_t word_place(const count_label &axis, const char *word)
{
    for (size_t place = 0; place < axis.words.count; place++) {
        if (g_strcmp0(word, axis.words.words[place].reported) == 0)
            return place;
    }
    return axis.words.count;
}

// The reported word at `place` of the axis, "" for the place of streams without the key.
const char *place_word(const count_label &axis, size_t place)
{
    return place < axis.words.count ? axis.words.words[place].reported : "";
}

// The cell of `stream_json` in the counts: its axes' places, the first axis outermost.
size_t count_index(json_t *stream_json)
{
    size_t index = 0;
    for (const count_label &axis : count_labels) {
        const char *word = json_string_value(json_object_get(stream_json, axis.label));
        index = index * axis_size(axis) + word_place(axis, word);
    }
    return index;
}

// Appends a stream's value as a label value: a string as it stands (escaped), a number in
// decimal, a boolean as true or false, an absent key as nothing.
void append_json_label(GString *out, json_t *value)
{
    if (json_is_string(value))
        append_label_value(out, json_string_value(value));
    else if (json_is_integer(value))
        g_string_append_printf(out, "%" JSON_INTEGER_FORMAT, json_integer_value(value));
    else if (json_is_boolean(value))
        g_string_append(out, json_is_true(value) ? "true" : "false");
}

bool keep_stream(void *state, const char *object_path, json_t *stream_json)
{
    exposition *found = static_cast<exposition *>(state);
    found->counts[count_index(stream_json)]++;
    GString *out = found->stream_info;
    g_string_append(out, "stream_status_stream_info{object=\"");
    append_label_value(out, object_path);
    for (const info_label &label : info_labels) {
        g_string_append(out, "\",");
        g_string_append(out, label.label);
        g_string_append(out, "=\"");
        append_json_label(out, json_object_get(stream_json, label.key));
    }
    g_string_append(out, "\"} 1\n");
    // The sink holds the stream's reference; its series is all that is kept of it.
    json_decref(stream_json);
    return true;
}

void append_family(GString *out, const char *name, const char *help)
{
    g_string_append_printf(out, "# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
}

// Every combination of the words, zeros included, so that a series never vanishes while the
// service can be asked; a combination with an absent key only while such streams exist.
void append_counts(GString *out, const unsigned *counts)
{
    append_family(out, "stream_status_streams",
                  "Streams the service reports, by direction, media and state.");
    const count_label &direction = count_labels[0];
    const count_label &media = count_labels[1];
    const count_label &state = count_labels[2];
    size_t index = 0;
    for (size_t d = 0; d < axis_size(direction); d++) {
        for (size_t m = 0; m < axis_size(media); m++) {
            for (size_t s = 0; s < axis_size(state); s++, index++) {
                const bool all_words =
                    d < direction.words.count && m < media.words.count && s < state.words.count;
                if (!all_words && counts[index] == 0)
                    continue;
                g_string_append_printf(out,
                                       "stream_status_streams{direction=\"%s\",media=\"%s\","
                                       "state=\"%s\"} %u\n",
                                       place_word(direction, d), place_word(media, m),
                                       place_word(state, s), counts[index]);
            }
        }
    }
}

static_assert(G_N_ELEMENTS(count_labels) == 3, "append_counts walks three axes");

} // namespace

void append_label_value(GString *out, const char *text)
{
    // D-Bus delivers only valid UTF-8, so the copy is the rare road.
    g_autofree gchar *valid =
        g_utf8_validate(text, -1, nullptr) ? nullptr : g_utf8_make_valid(text, -1);
    for (const char *at = valid != nullptr ? valid : text; *at != '\0'; at++) {
        switch (*at) {
        case '\\':
            g_string_append(out, "\\\\");
            break;
        case '"':
            g_string_append(out, "\\\"");
            break;
        case '\n':
            g_string_append(out, "\\n");
            break;
        default:
            g_string_append_c(out, *at);
        }
    }
}

void open_exposition(exposition *found)
{
    found->stream_info = g_string_new(nullptr);
    found->counts = g_new0(unsigned, count_cells());
}

void close_exposition(exposition *found)
{
    (void)g_string_free(found->stream_info, TRUE);
    g_free(found->counts);
}

stream_sink exposition_sink(exposition *found)
{
    return {keep_stream, found};
}

gchar *exposition_text(const exposition &found, const scrape_facts &facts)
{
    const bool up = facts.collection.result == collection_result::collected;
    GString *out = g_string_new(nullptr);
    append_family(out, "stream_status_up",
                  "1 when the streaming service's streams could be asked for, else 0.");
    g_string_append_printf(out, "stream_status_up %d\n", up ? 1 : 0);
    append_family(out, "stream_status_bus_reached",
                  "1 when the system bus could be reached and answered, else 0.");
    g_string_append_printf(out, "stream_status_bus_reached %d\n", facts.bus_reached ? 1 : 0);
    // Whether the service runs is the bus's answer: without one it is not known, and a made-up
    // 0 would page for a stopped service when the bus is what failed.
    if (facts.bus_reached) {
        append_family(out, "stream_status_service_running",
                      "1 when the streaming service's bus name has an owner, else 0.");
        g_string_append_printf(out, "stream_status_service_running %d\n",
                               facts.service_running ? 1 : 0);
    }
    // Without an answer nothing is known of the streams: no series rather than made-up zeros.
    if (up) {
        append_counts(out, found.counts);
        append_family(out, "stream_status_stream_info",
                      "One series of value 1 for each stream the service reports.");
        g_string_append_len(out, found.stream_info->str,
                            static_cast<gssize>(found.stream_info->len));
        append_family(out, "stream_status_rejected_streams",
                      "Streams left out of this scrape because a check refused a value.");
        g_string_append_printf(out, "stream_status_rejected_streams %u\n",
                               facts.collection.rejected);
    }
    append_family(out, "stream_status_collect_seconds",
                  "Seconds the collection of the streams took.");
    g_string_append_printf(out, "stream_status_collect_seconds %.6f\n", facts.collect_seconds);
    return g_string_free(out, FALSE);
}

void send_exposition(const char *text, bool with_body)
{
    write_answer(exposition_type, "200 OK", nullptr, text, with_body);
}

void send_metrics_refusal(metrics_refusal refusal, bool with_body)
{
    const refusal_entry &entry = refusal_table[static_cast<int>(refusal)];
    write_answer(refusal_type, entry.status, entry.allow, entry.body, with_body);
}
