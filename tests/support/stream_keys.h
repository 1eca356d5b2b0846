// The sixteen keys of a stream object in the order the API reports them, spelt by the tests
// themselves, so that a misspelling in the program's table cannot pass its own tests.
#pragma once

inline constexpr const char *stream_keys[] = {"destination_address",
                                              "destination_port",
                                              "direction",
                                              "encrypted",
                                              "id",
                                              "media",
                                              "mime",
                                              "multicast",
                                              "options",
                                              "path",
                                              "source_address",
                                              "source_port",
                                              "state",
                                              "stream_protocol",
                                              "transport_protocol",
                                              "user_agent"};
