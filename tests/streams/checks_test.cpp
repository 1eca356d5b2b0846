// The checks accept exactly their words; the normalisers map exactly those words. Each list has
// its near misses, and each list is compared whole with the design's, so that a word added to it
// or taken from it fails here.
#include "streams/checks-private.h"
#include "streams/checks.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace
{

// One input and its expected outcome. `reported` carries two expectations: whether it is NULL
// decides if the check must accept, and its text is what the normaliser must return. The row for
// "Video" holds nullptr there, so validate_media must give FALSE and transform_media NULL.
struct check_case {
    gboolean (*check)(const char *);
    gchar *(*normalise)(const char *); // NULL: the row reports the word unchanged
    // May be NULL, since the checks and normalisers are also called with no value at all.
    const char *value;
    const char *reported; // NULL: rejected
};

// A near miss differs from an accepted word in little: letter case, a space before or after, a
// trailing parameter, a neighbouring word. In rows without a normaliser the text of `reported` is
// never compared, only whether it is NULL, so a typing slip there would go unnoticed.
const check_case check_cases[] = {
    {validate_direction, transform_direction, "OUTGOING", "outgoing"},
    {validate_direction, transform_direction, "INCOMING", "incoming"},
    {validate_direction, transform_direction, "outgoing", nullptr},
    {validate_direction, transform_direction, " OUTGOING", nullptr},
    {validate_direction, transform_direction, "OUTGOING ", nullptr},
    {validate_direction, transform_direction, "", nullptr},
    {validate_direction, transform_direction, "BIDIRECTIONAL", nullptr},
    {validate_direction, transform_direction, nullptr, nullptr},
    {validate_media, transform_media, "AUDIO", "audio"},
    {validate_media, transform_media, "METADATA", "metadata"},
    {validate_media, transform_media, "VIDEO", "video"},
    {validate_media, transform_media, "Video", nullptr},
    {validate_media, transform_media, "TEXT", nullptr},
    {validate_media, transform_media, "IMAGE", nullptr},
    {validate_media, transform_media, "APPLICATION", nullptr},
    {validate_media, transform_media, nullptr, nullptr},
    {validate_state, transform_state, "PLAYING", "playing"},
    {validate_state, transform_state, "PAUSED", "paused"},
    {validate_state, transform_state, "STOPPED", nullptr},
    {validate_state, transform_state, "IDLE", nullptr},
    {validate_state, transform_state, "playing", nullptr},
    {validate_state, transform_state, nullptr, nullptr},
    {validate_mime, nullptr, "audio/mpeg", "audio/mpeg"},
    {validate_mime, nullptr, "application/x-onvif-metadata+xml",
     "application/x-onvif-metadata+xml"},
    {validate_mime, nullptr, "video/x-h264", "video/x-h264"},
    {validate_mime, nullptr, "audio/x-opus", "audio/x-opus"},
    {validate_mime, nullptr, "audio/x-adpcm", "audio/x-adpcm"},
    {validate_mime, nullptr, "audio/x-mulaw", "audio/x-mulaw"},
    {validate_mime, nullptr, "audio/x-raw", "audio/x-raw"},
    {validate_mime, nullptr, "image/jpeg", "image/jpeg"},
    {validate_mime, nullptr, "video/x-h265", "video/x-h265"},
    {validate_mime, nullptr, "video/H264", nullptr},
    {validate_mime, nullptr, "VIDEO/X-H264", nullptr},
    {validate_mime, nullptr, "video/x-h264; profile=high", nullptr},
    {validate_mime, nullptr, "", nullptr},
    // The nearest types that are not allowed: other audio and video codecs, the metadata type
    // without its suffix, other images.
    {validate_mime, nullptr, "audio/aac", nullptr},
    {validate_mime, nullptr, "audio/x-alaw", nullptr},
    {validate_mime, nullptr, "audio/x-aac", nullptr},
    {validate_mime, nullptr, "audio/x-g726", nullptr},
    {validate_mime, nullptr, "video/x-vp8", nullptr},
    {validate_mime, nullptr, "video/x-mpeg4", nullptr},
    {validate_mime, nullptr, "application/x-onvif-metadata", nullptr},
    {validate_mime, nullptr, "image/png", nullptr},
    {validate_mime, nullptr, nullptr, nullptr},
    {validate_stream_protocol, nullptr, "RTP", "RTP"},
    {validate_stream_protocol, nullptr, "rtp", nullptr},
    {validate_stream_protocol, nullptr, "SRTP", nullptr},
    {validate_stream_protocol, nullptr, "RTCP", nullptr},
    {validate_stream_protocol, nullptr, "RTSP", nullptr},
    {validate_stream_protocol, nullptr, nullptr, nullptr},
    {validate_transport_protocol, nullptr, "TCP", "TCP"},
    {validate_transport_protocol, nullptr, "UDP", "UDP"},
    {validate_transport_protocol, nullptr, "tcp", nullptr},
    {validate_transport_protocol, nullptr, "SCTP", nullptr},
    {validate_transport_protocol, nullptr, "TLS", nullptr},
    {validate_transport_protocol, nullptr, nullptr, nullptr},
};

TEST(StreamChecks, AcceptExactlyTheirWordsAndNormaliseOnlyThose)
{
    for (const check_case &c : check_cases) {
        // Building a std::string from a null pointer is undefined, so NULL gets its own label. The
        // quotes make the spaces in ' OUTGOING' and 'OUTGOING ' visible in a failure message.
        SCOPED_TRACE(c.value != nullptr ? std::string("'") + c.value + "'" : "NULL");
        // gboolean is a plain integer, so this asks for exactly TRUE or FALSE: a check returning
        // some other non-zero number would fail here.
        EXPECT_EQ(c.check(c.value), c.reported != nullptr ? TRUE : FALSE);
        if (c.normalise == nullptr)
            continue;
        // Called for refused values too, NULL among them, so a normaliser has to cope with input
        // its check turns down. The returned string is freed at the end of each pass, and a NULL
        // result needs no special care.
        g_autofree gchar *normalised = c.normalise(c.value);
        // EXPECT_STREQ holds two NULLs equal and NULL different from "", so this one line covers
        // both outcomes: "AUDIO" must become "audio", while "TEXT" must give NULL and not an empty
        // string.
        EXPECT_STREQ(normalised, c.reported);
    }
}

using word_list = std::vector<std::pair<std::string, std::string>>; // accepted, reported

// Each check's words as the design lists them, in its order, with the words the API reports
// for them (the accepted word itself where a property is reported as the service gives it).
struct designed_list {
    const char *check_name;
    gboolean (*check)(const char *);
    gchar *(*normalise)(const char *); // NULL: reported unchanged
    // A reference to the program's own list, not a copy, so the test reads the words the program
    // was built with.
    const allowed_words &words;
    // Written out by hand instead of derived from `words`; otherwise the comparison would prove
    // nothing.
    word_list designed;
};

// A deliberate change to an allowed list has to be made here as well, at the same position.
const designed_list designed_lists[] = {
    {"validate_direction",
     validate_direction,
     transform_direction,
     direction_words,
     {{"OUTGOING", "outgoing"}, {"INCOMING", "incoming"}}},
    {"validate_media",
     validate_media,
     transform_media,
     media_words,
     {{"AUDIO", "audio"}, {"METADATA", "metadata"}, {"VIDEO", "video"}}},
    {"validate_mime",
     validate_mime,
     nullptr,
     mime_words,
     {{"audio/mpeg", "audio/mpeg"},
      {"application/x-onvif-metadata+xml", "application/x-onvif-metadata+xml"},
      {"video/x-h264", "video/x-h264"},
      {"audio/x-opus", "audio/x-opus"},
      {"audio/x-adpcm", "audio/x-adpcm"},
      {"audio/x-mulaw", "audio/x-mulaw"},
      {"audio/x-raw", "audio/x-raw"},
      {"image/jpeg", "image/jpeg"},
      {"video/x-h265", "video/x-h265"}}},
    {"validate_state",
     validate_state,
     transform_state,
     state_words,
     {{"PLAYING", "playing"}, {"PAUSED", "paused"}}},
    {"validate_stream_protocol",
     validate_stream_protocol,
     nullptr,
     stream_protocol_words,
     {{"RTP", "RTP"}}},
    {"validate_transport_protocol",
     validate_transport_protocol,
     nullptr,
     transport_protocol_words,
     {{"TCP", "TCP"}, {"UDP", "UDP"}}},
};

TEST(StreamChecks, AllowExactlyTheListsOfTheDesignWholeAndInOrder)
{
    for (const designed_list &list : designed_lists) {
        SCOPED_TRACE(list.check_name);
        word_list words;
        for (size_t index = 0; index < list.words.count; index++) {
            const allowed_word &word = list.words.words[index];
            // A word without a reported form stands for itself: "RTP" with a NULL there becomes
            // the pair RTP, RTP, while "AUDIO" with "audio" becomes AUDIO, audio.
            words.emplace_back(word.accepted,
                               word.reported != nullptr ? word.reported : word.accepted);
        }
        // Vector equality covers length, order and both halves of each pair, so a swap of OUTGOING
        // and INCOMING fails just as a missing word does. The loop below still runs after a
        // failure.
        EXPECT_EQ(words, list.designed);
        // The list compared is the one the check and its normaliser use.
        for (const auto &[accepted, reported] : words) {
            SCOPED_TRACE(accepted);
            // Shows only that listed words are accepted; refusals are covered by the rows of
            // check_cases.
            EXPECT_TRUE(list.check(accepted.c_str()));
            if (list.normalise == nullptr)
                continue;
            g_autofree gchar *normalised = list.normalise(accepted.c_str());
            EXPECT_STREQ(normalised, reported.c_str());
        }
    }
}

TEST(StreamChecks, RefuseIdZeroAlone)
{
    EXPECT_FALSE(validate_id(0));
    EXPECT_TRUE(validate_id(1));
    // 4294967295 is the top of the unsigned 32-bit range. Read as a signed 32-bit number it would
    // be -1, so a check written as "greater than zero" on such a type would fail here.
    EXPECT_TRUE(validate_id(G_MAXUINT32));
}

} // namespace
