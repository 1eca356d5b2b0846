// The words the API allows for checked stream properties, and their lower-case forms.
#include "streams/checks.h"
#include "streams/checks-private.h"

namespace
{

// Each list in the order its check compares; a normaliser maps exactly its check's words.
constexpr allowed_word directions[] = {{"OUTGOING", "outgoing"}, {"INCOMING", "incoming"}};
// The order also fixes each word's place in the metrics counts: audio 0, metadata 1, video 2, and
// 3 for a stream without the key. With axes of 3, 4 and 3 places, an outgoing, paused video lands
// in cell (0 * 4 + 2) * 3 + 1 = 7.
constexpr allowed_word media_kinds[] = {
    {"AUDIO", "audio"}, {"METADATA", "metadata"}, {"VIDEO", "video"}};
// These entries leave `reported` NULL, so the list serves validation only: reported_form() would
// give NULL even for a match.
constexpr allowed_word mime_types[] = {{"audio/mpeg"},    {"application/x-onvif-metadata+xml"},
                                       {"video/x-h264"},  {"audio/x-opus"},
                                       {"audio/x-adpcm"}, {"audio/x-mulaw"},
                                       {"audio/x-raw"},   {"image/jpeg"},
                                       {"video/x-h265"}};
constexpr allowed_word states[] = {{"PLAYING", "playing"}, {"PAUSED", "paused"}};
constexpr allowed_word stream_protocols[] = {{"RTP"}};
constexpr allowed_word transport_protocols[] = {{"TCP"}, {"UDP"}};

// The first entry whose accepted word is `value`, or NULL. Exact and case-sensitive; g_strcmp0
// also makes NULL a plain mismatch.
template <size_t N> const allowed_word *find_word(const char *value, const allowed_word (&words)[N])
{
    // Taken by reference, so that the address returned is that of the static array's entry and
    // outlives the call.
    for (const allowed_word &word : words) {
        if (g_strcmp0(value, word.accepted) == 0)
            return &word;
    }
    return nullptr;
}

template <size_t N> gboolean is_one_of(const char *value, const allowed_word (&words)[N])
{
    return find_word(value, words) != nullptr;
}

template <size_t N> gchar *reported_form(const char *value, const allowed_word (&words)[N])
{
    const allowed_word *word = find_word(value, words);
    // Copied because the caller frees the result. NULL for an unknown word makes convert_string's
    // store fail, which ends the whole collection, so the check must run first and refuse such
    // words.
    return word != nullptr ? g_strdup(word->reported) : nullptr;
}

} // namespace

const allowed_words direction_words = {directions, G_N_ELEMENTS(directions)};
const allowed_words media_words = {media_kinds, G_N_ELEMENTS(media_kinds)};
const allowed_words mime_words = {mime_types, G_N_ELEMENTS(mime_types)};
const allowed_words state_words = {states, G_N_ELEMENTS(states)};
const allowed_words stream_protocol_words = {stream_protocols, G_N_ELEMENTS(stream_protocols)};
const allowed_words transport_protocol_words = {transport_protocols,
                                                G_N_ELEMENTS(transport_protocols)};

// A new list has to be added here by hand; the count below then follows from the array's size.
const allowed_words *const every_word_list[] = {
    &direction_words, &media_words,           &mime_words,
    &state_words,     &stream_protocol_words, &transport_protocol_words};
const size_t every_word_list_count = G_N_ELEMENTS(every_word_list);

gboolean validate_direction(const char *value)
{
    return is_one_of(value, directions);
}

gboolean validate_id(guint32 value)
{
    // Zero is the only id refused; 1 to 4294967295 pass.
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
    // "OUTGOING" gives a new "outgoing", while "outgoing" itself gives NULL, since only the
    // accepted spelling is compared.
    return reported_form(value, directions);
}

gchar *transform_media(const char *value)
{
    return reported_form(value, media_kinds);
}

gchar *transform_state(const char *value)
{
    // The metrics look the result up among the same list's reported words: "PAUSED" becomes
    // "paused", found at place 1.
    return reported_form(value, states);
}
