// The words the API allows for checked stream properties, and their lower-case forms.
#include "streams/checks.h"

namespace
{

constexpr const char *directions[] = {"OUTGOING", "INCOMING", nullptr};
constexpr const char *media_kinds[] = {"AUDIO", "METADATA", "VIDEO", nullptr};
constexpr const char *mime_types[] = {"audio/mpeg",    "application/x-onvif-metadata+xml",
                                      "video/x-h264",  "audio/x-opus",
                                      "audio/x-adpcm", "audio/x-mulaw",
                                      "audio/x-raw",   "image/jpeg",
                                      "video/x-h265",  nullptr};
constexpr const char *states[] = {"PLAYING", "PAUSED", nullptr};
constexpr const char *stream_protocols[] = {"RTP", nullptr};
constexpr const char *transport_protocols[] = {"TCP", "UDP", nullptr};

struct word_mapping {
    const char *from;
    const char *to;
};

constexpr word_mapping direction_words[] = {{"OUTGOING", "outgoing"}, {"INCOMING", "incoming"}};
constexpr word_mapping media_words[] = {
    {"AUDIO", "audio"}, {"METADATA", "metadata"}, {"VIDEO", "video"}};
constexpr word_mapping state_words[] = {{"PLAYING", "playing"}, {"PAUSED", "paused"}};

// Exact and case-sensitive; g_strcmp0 also makes NULL a plain mismatch.
gboolean is_one_of(const char *value, const char *const *words)
{
    for (const char *const *word = words; *word != nullptr; word++) {
        if (g_strcmp0(value, *word) == 0)
            return TRUE;
    }
    return FALSE;
}

template <size_t N> gchar *mapped(const char *value, const word_mapping (&mappings)[N])
{
    for (const word_mapping &mapping : mappings) {
        if (g_strcmp0(value, mapping.from) == 0)
            return g_strdup(mapping.to);
    }
    return nullptr;
}

} // namespace

gboolean validate_direction(const char *value)
{
    return is_one_of(value, directions);
}

gboolean validate_id(guint32 value)
{
    return value != 0;
}

gboolean validate_media(const char *value)
{
    return is_one_of(value, media_kinds);
}

gboolean validate_mime(const char *value)
{
    return is_one_of(value, mime_types);
}

gboolean validate_state(const char *value)
{
    return is_one_of(value, states);
}

gboolean validate_stream_protocol(const char *value)
{
    return is_one_of(value, stream_protocols);
}

gboolean validate_transport_protocol(const char *value)
{
    return is_one_of(value, transport_protocols);
}

gchar *transform_direction(const char *value)
{
    return mapped(value, direction_words);
}

gchar *transform_media(const char *value)
{
    return mapped(value, media_words);
}

gchar *transform_state(const char *value)
{
    return mapped(value, state_words);
}
