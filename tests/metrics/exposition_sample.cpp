// Prints the exposition of hand-made streams holding what no bus delivers (invalid UTF-8 beside
// quotes, backslashes and line feeds), for promtool and Prometheus to read in the metrics stage.
#include "response/metrics.h"

#include <cstdio>
#include <cstring>
#include <jansson.h>

int main()
{
    const char *const paths[] = {
        "/bad \xFF byte \"quoted\" C:\\media\nnext line",
        "/cut \xE2\x82",
        "\xC0\xAF\xED\xA0\x80",
    };
    exposition found;
    open_exposition(&found);
    const stream_sink sink = exposition_sink(&found);
    int id = 1;
    for (const char *path : paths) {
        // json_pack's "s" wants valid UTF-8, which these are not: set the raw bytes unchecked.
        json_t *stream = json_pack("{s:i, s:s, s:s, s:s, s:b}", "id", id, "direction", "outgoing",
                                   "media", "video", "state", "playing", "encrypted", 0);
        if (stream == nullptr ||
            json_object_set_new(stream, "path", json_stringn_nocheck(path, strlen(path))) != 0)
            return 1;
        g_autofree gchar *object =
            g_strdup_printf("/com/velko/Streamer/RTP/StreamProperties/s%d", id++);
        if (!sink.keep(sink.state, object, stream))
            return 1;
    }
    const scrape_facts facts = {true, true, {collection_result::collected, 0}, 0.0};
    g_autofree gchar *text = exposition_text(found, facts);
    close_exposition(&found);
    return fputs(text, stdout) < 0 ? 1 : 0;
}
