// The simulator's streams: loaded from a JSON fixture or generated, with D-Bus typed values.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

// The simulator's own spelling of the service's contract.
inline constexpr const char *streamer_bus_name = "com.velko.Streamer";
inline constexpr const char *streamer_manager_path = "/com/velko/Streamer/RTP/StreamProperties";
inline constexpr const char *streamer_stream_interface = "com.velko.Streamer.RTP.StreamProperties";

struct simulated_stream {
    std::string path;
    std::string interface; // the stream interface unless the fixture names another
    GVariant *properties;  // a{sv}, owned: the properties the object carries
};

struct simulated_service {
    std::vector<simulated_stream> streams;
    GVariant *answer = nullptr; // a{oa{sa{sv}}}, owned: built once per load, not per call
};

// Loads `fixture_path` (may be NULL) and appends `generated` streams; FALSE with `error` set.
gboolean load_service(const char *fixture_path, unsigned generated, simulated_service *service,
                      GError **error);

void free_service(simulated_service *service);
