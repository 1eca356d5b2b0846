// The sixteen properties of a stream, in the order of the keys in each stream object.
// A rejected value leaves the whole stream out; a normaliser runs only on accepted words.
#include "streams/property_table.h"

#include "streams/checks.h"

const stream_property stream_properties[] = {
    {"destination_address", G_TYPE_STRING, nullptr, nullptr, nullptr},
    {"destination_port", G_TYPE_UINT, nullptr, nullptr, nullptr},
    {"direction", G_TYPE_STRING, validate_direction, nullptr, transform_direction},
    {"encrypted", G_TYPE_BOOLEAN, nullptr, nullptr, nullptr},
    {"id", G_TYPE_UINT, nullptr, validate_id, nullptr},
    {"media", G_TYPE_STRING, validate_media, nullptr, transform_media},
    {"mime", G_TYPE_STRING, validate_mime, nullptr, nullptr},
    {"multicast", G_TYPE_BOOLEAN, nullptr, nullptr, nullptr},
    {"options", G_TYPE_OBJECT, nullptr, nullptr, nullptr}, // a string-to-string dictionary
    {"path", G_TYPE_STRING, nullptr, nullptr, nullptr},
    {"source_address", G_TYPE_STRING, nullptr, nullptr, nullptr},
    {"source_port", G_TYPE_UINT, nullptr, nullptr, nullptr},
    {"state", G_TYPE_STRING, validate_state, nullptr, transform_state},
    {"stream_protocol", G_TYPE_STRING, validate_stream_protocol, nullptr, nullptr},
    {"transport_protocol", G_TYPE_STRING, validate_transport_protocol, nullptr, nullptr},
    {"user_agent", G_TYPE_STRING, nullptr, nullptr, nullptr},
};

const int stream_property_count = G_N_ELEMENTS(stream_properties);
