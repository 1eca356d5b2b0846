// The sixteen properties of a stream, in the order of the keys in each stream object.
#include "streams/property_table.h"

const stream_property stream_properties[] = {
    {"destination_address", G_TYPE_STRING, nullptr, nullptr, nullptr},
    {"destination_port", G_TYPE_UINT, nullptr, nullptr, nullptr},
    {"direction", G_TYPE_STRING, nullptr, nullptr, nullptr},
    {"encrypted", G_TYPE_BOOLEAN, nullptr, nullptr, nullptr},
    {"id", G_TYPE_UINT, nullptr, nullptr, nullptr},
    {"media", G_TYPE_STRING, nullptr, nullptr, nullptr},
    {"mime", G_TYPE_STRING, nullptr, nullptr, nullptr},
    {"multicast", G_TYPE_BOOLEAN, nullptr, nullptr, nullptr},
    {"options", G_TYPE_OBJECT, nullptr, nullptr, nullptr}, // a string-to-string dictionary
    {"path", G_TYPE_STRING, nullptr, nullptr, nullptr},
    {"source_address", G_TYPE_STRING, nullptr, nullptr, nullptr},
    {"source_port", G_TYPE_UINT, nullptr, nullptr, nullptr},
    {"state", G_TYPE_STRING, nullptr, nullptr, nullptr},
    {"stream_protocol", G_TYPE_STRING, nullptr, nullptr, nullptr},
    {"transport_protocol", G_TYPE_STRING, nullptr, nullptr, nullptr},
    {"user_agent", G_TYPE_STRING, nullptr, nullptr, nullptr},
};

const int stream_property_count = G_N_ELEMENTS(stream_properties);
