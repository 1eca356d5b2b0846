// Turns a JSON fixture into stream objects whose properties carry the service's D-Bus types.
#include "fixture.h"

#include <jansson.h>

#include <cstring>
#include <memory>

namespace
{

// The interface as the service publishes it; the simulator reads property types from here.
constexpr const char *stream_interface_xml = R"(
<node>
  <interface name="com.velko.Streamer.RTP.StreamProperties">
    <property name="destination_address" type="s" access="read"/>
    <property name="destination_port" type="u" access="read"/>
    <property name="direction" type="s" access="read"/>
    <property name="encrypted" type="b" access="read"/>
    <property name="id" type="u" access="read"/>
    <property name="media" type="s" access="read"/>
    <property name="mime" type="s" access="read"/>
    <property name="multicast" type="b" access="read"/>
    <property name="options" type="a{ss}" access="read"/>
    <property name="path" type="s" access="read"/>
    <property name="source_address" type="s" access="read"/>
    <property name="source_port" type="u" access="read"/>
    <property name="state" type="s" access="read"/>
    <property name="stream_protocol" type="s" access="read"/>
    <property name="transport_protocol" type="s" access="read"/>
    <property name="user_agent" type="s" access="read"/>
  </interface>
</node>)";

// A deleter type with no state, so a json_ptr is built from the pointer alone, with no function to
// pass along.
struct json_deleter {
    void operator()(json_t *json) const { json_decref(json); }
};
using json_ptr = std::unique_ptr<json_t, json_deleter>;

// The XML is parsed on the first call and kept for the life of the process. The result is borrowed
// from that node, so callers must not unref it.
GDBusInterfaceInfo *stream_interface_info()
{
    static GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(stream_interface_xml, nullptr);
    return node->interfaces[0];
}

// Gives the signature text, such as "u" for "destination_port", or NULL for a name the interface
// does not declare. typed_value() turns that NULL into an error.
const char *declared_signature(const char *property)
{
    GDBusPropertyInfo *info =
        g_dbus_interface_info_lookup_property(stream_interface_info(), property);
    return info != nullptr ? info->signature : nullptr;
}

// "<...>" is GVariant text and gives the property exactly that type, whatever it declares.
bool is_variant_text(const char *text)
{
    const size_t length = strlen(text);
    // The length is tested first, so text[length - 1] is not evaluated for an empty string.
    return length >= 2 && text[0] == '<' && text[length - 1] == '>';
}

// Builds an a{ss} from a JSON object whose members must all be strings: {"fps": "30"} passes,
// {"fps": 30} sets `error` and returns NULL. An empty object gives an empty dictionary, as the
// type is stated up front rather than taken from the entries.
GVariant *dictionary_from_json(json_t *object, const char *name, GError **error)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    const char *key = nullptr;
    json_t *member = nullptr;
    json_object_foreach(object, key, member)
    {
        if (!json_is_string(member)) {
            // An unfinished builder still owns the entries added so far, so it is cleared before
            // leaving.
            g_variant_builder_clear(&builder);
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s: member %s is not a string",
                        name, key);
            return nullptr;
        }
        g_variant_builder_add(&builder, "{ss}", key, json_string_value(member));
    }
    return g_variant_builder_end(&builder);
}

// The D-Bus value of one fixture property, typed by the interface's declaration.
GVariant *typed_value(const char *name, json_t *value, GError **error)
{
    // Tested before the declaration is looked up, so text can give a declared property another
    // type or add an undeclared one: "<uint32 7>" yields a uint32 even for "path", which declares
    // a string.
    if (json_is_string(value) && is_variant_text(json_string_value(value))) {
        GVariant *boxed = g_variant_parse(G_VARIANT_TYPE_VARIANT, json_string_value(value), nullptr,
                                          nullptr, error);
        if (boxed == nullptr)
            return nullptr;
        // The text parses to a variant holding the value. Only the inner value is wanted, since
        // properties_from_json() boxes it again; it has its own reference, so the box can be
        // released.
        GVariant *inner = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        return inner;
    }
    const char *signature = declared_signature(name);
    if (signature == nullptr) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                    "%s: not a property of the interface; give it as \"<GVariant text>\"", name);
        return nullptr;
    }
    // From here a value must match both the declared signature and the JSON kind, with no
    // conversion: 5004 fits "u", but "5004" does not, and 1 does not fit "b". Whatever matches no
    // branch ends in the error below.
    if (g_str_equal(signature, "s") && json_is_string(value))
        return g_variant_new_string(json_string_value(value));
    if (g_str_equal(signature, "b") && json_is_boolean(value))
        return g_variant_new_boolean(json_is_true(value));
    // The range is checked before the cast, which would otherwise wrap: 4294967295 is accepted,
    // while -1 and 4294967296 are errors.
    if (g_str_equal(signature, "u") && json_is_integer(value) && json_integer_value(value) >= 0 &&
        json_integer_value(value) <= G_MAXUINT32)
        return g_variant_new_uint32(static_cast<guint32>(json_integer_value(value)));
    if (g_str_equal(signature, "a{ss}") && json_is_object(value))
        return dictionary_from_json(value, name, error);
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s: the value does not fit type '%s'",
                name, signature);
    return nullptr;
}

// A full reference to the value of one fixture property, or NULL with `error` set.
GVariant *property_value(const char *name, json_t *value, GError **error)
{
    GVariant *typed = typed_value(name, value, error);
    return typed != nullptr ? g_variant_ref_sink(typed) : nullptr;
}

// Builds a{sv} from the defaults overlaid by the stream's own properties; null removes one.
GVariant *properties_from_json(json_t *defaults, json_t *own, GError **error)
{
    // Merging into a fresh object leaves `defaults` unchanged for the next stream.
    json_ptr merged(json_object());
    if (defaults != nullptr)
        (void)json_object_update(merged.get(), defaults);
    // Applied second so the stream's own values win. The update is shallow: an own "options" of
    // {"a": "1"} replaces the default {"fps": "30"} whole and does not add to it.
    if (own != nullptr)
        (void)json_object_update(merged.get(), own);

    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    const char *name = nullptr;
    json_t *value = nullptr;
    json_object_foreach(merged.get(), name, value)
    {
        // The null has already overwritten the default, so skipping it here leaves the property
        // out altogether. It is skipped before typing, so even an undeclared name may be null.
        if (json_is_null(value))
            continue;
        GVariant *typed = property_value(name, value, error); // a full reference
        if (typed == nullptr) {
            // Releases the properties already added; `error` was set by typed_value().
            g_variant_builder_clear(&builder);
            return nullptr;
        }
        // "{sv}" boxes the value in a variant. The builder takes its own reference, as `typed` is
        // no longer floating, so ours is dropped next.
        g_variant_builder_add(&builder, "{sv}", name, typed);
        g_variant_unref(typed);
    }
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}

// Takes over the caller's reference to `properties` whatever the result: on success the stream
// list owns it, on failure it is released here. Callers must not unref it after the call.
gboolean add_stream(simulated_service *service, const char *name, const char *interface,
                    GVariant *properties, GError **error)
{
    g_autofree gchar *path = g_strdup_printf("%s/%s", streamer_manager_path, name);
    // Path elements allow only letters, digits and underscores, so "cam_1" works, while "cam-1" or
    // an empty name is an error.
    if (!g_variant_is_object_path(path)) {
        g_variant_unref(properties);
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                    "stream name '%s' does not make an object path", name);
        return FALSE;
    }
    // `path` and `interface` are copied into strings, so neither the formatted path nor the JSON
    // text needs to outlive this call.
    service->streams.push_back({path, interface, properties});
    return TRUE;
}

// Appends one stream for each entry of the "streams" array, in file order. A failure stops at the
// bad entry; the streams before it stay in `service` until free_service().
gboolean load_fixture(const char *fixture_path, simulated_service *service, GError **error)
{
    json_error_t json_error;
    json_ptr fixture(json_load_file(fixture_path, 0, &json_error));
    if (!fixture) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s:%d: %s", fixture_path,
                    json_error.line, json_error.text);
        return FALSE;
    }
    // Both are borrowed from `fixture` and valid only while it lives. A missing "streams" counts
    // as an empty array, so the load succeeds with nothing added.
    json_t *defaults = json_object_get(fixture.get(), "defaults");
    json_t *streams = json_object_get(fixture.get(), "streams");
    size_t index = 0;
    json_t *stream = nullptr;
    json_array_foreach(streams, index, stream)
    {
        // Named by position in the array, counting named entries too: an unnamed third entry
        // becomes "stream2".
        g_autofree gchar *fallback_name = g_strdup_printf("stream%zu", index);
        // NULL when the key is missing or its value is not a string, so a "name" of 5 also gets
        // the fallback.
        const char *name = json_string_value(json_object_get(stream, "name"));
        const char *interface = json_string_value(json_object_get(stream, "interface"));
        GVariant *properties =
            properties_from_json(defaults, json_object_get(stream, "properties"), error);
        if (properties == nullptr)
            return FALSE;
        // add_stream() owns `properties` from here, so the failure path has nothing to release.
        if (!add_stream(service, name != nullptr ? name : fallback_name,
                        interface != nullptr ? interface : streamer_stream_interface, properties,
                        error))
            return FALSE;
    }
    return TRUE;
}

// A plausible stream for load tests; every value passes the program's checks.
GVariant *generated_properties(unsigned index)
{
    // Parallel to `mime`: both are indexed with index % 3, so the entries must stay in step. Index
    // 4 gives "VIDEO" with "video/x-h264".
    static const char *const media[] = {"AUDIO", "VIDEO", "METADATA"};
    static const char *const mime[] = {"audio/x-opus", "video/x-h264",
                                       "application/x-onvif-metadata+xml"};
    // The last octet runs from 1 to 254 and then starts over, leaving out 0 and 255: index 253
    // gives 254 and index 254 gives 1.
    g_autofree gchar *destination = g_strdup_printf("192.0.2.%u", 1 + index % 254);
    g_autofree gchar *path = g_strdup_printf("/stream/%u", index);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&options, "{ss}", "channel", "1");

    // Built directly rather than parsed from text: thousands of these are made at start.
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    // The values passed in are floating and the builder takes them over, so none is released here.
    const auto add = [&](const char *name, GVariant *value) {
        g_variant_builder_add(&properties, "{sv}", name, value);
    };
    add("destination_address", g_variant_new_string(destination));
    // The remainder keeps ports between 50000 and 59999 however many streams are made; source
    // ports likewise stay between 40000 and 49999.
    add("destination_port", g_variant_new_uint32(50000 + index % 10000));
    add("direction", g_variant_new_string("OUTGOING"));
    add("encrypted", g_variant_new_boolean(FALSE));
    // Ids start at 1, and being drawn from the index alone they take no account of ids used in a
    // fixture.
    add("id", g_variant_new_uint32(index + 1));
    add("media", g_variant_new_string(media[index % 3]));
    add("mime", g_variant_new_string(mime[index % 3]));
    add("multicast", g_variant_new_boolean(FALSE));
    // Ends the inner builder, whose finished dictionary becomes one value of the outer one.
    add("options", g_variant_builder_end(&options));
    add("path", g_variant_new_string(path));
    add("source_address", g_variant_new_string("198.51.100.10"));
    add("source_port", g_variant_new_uint32(40000 + index % 10000));
    add("state", g_variant_new_string("PLAYING"));
    add("stream_protocol", g_variant_new_string("RTP"));
    add("transport_protocol", g_variant_new_string("UDP"));
    add("user_agent", g_variant_new_string("load-generator/1.0"));
    return g_variant_ref_sink(g_variant_builder_end(&properties));
}

// The a{oa{sa{sv}}} answer of GetManagedObjects for the service.
GVariant *managed_objects(const simulated_service &service)
{
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    for (const simulated_stream &stream : service.streams) {
        // Each stream becomes one entry: its path, then a dictionary with a single interface that
        // holds its properties. Every open needs its close, innermost first.
        g_variant_builder_open(&objects, G_VARIANT_TYPE("{oa{sa{sv}}}"));
        g_variant_builder_add(&objects, "o", stream.path.c_str());
        g_variant_builder_open(&objects, G_VARIANT_TYPE("a{sa{sv}}"));
        // The @ inserts the finished a{sv} as it is. The builder adds its own reference, so the
        // stream keeps the one it owns.
        g_variant_builder_add(&objects, "{s@a{sv}}", stream.interface.c_str(), stream.properties);
        g_variant_builder_close(&objects);
        g_variant_builder_close(&objects);
    }
    return g_variant_builder_end(&objects);
}

} // namespace

// Fixture streams come first, generated ones after them, and the answer is built last because it
// must cover both. The answer is assigned without releasing an earlier one, so `service` should
// come in without one. On failure it stays unset.
gboolean load_service(const char *fixture_path, unsigned generated, simulated_service *service,
                      GError **error)
{
    if (fixture_path != nullptr && !load_fixture(fixture_path, service, error))
        return FALSE;
    for (unsigned index = 0; index < generated; index++) {
        g_autofree gchar *name = g_strdup_printf("generated%u", index);
        if (!add_stream(service, name, streamer_stream_interface, generated_properties(index),
                        error))
            return FALSE;
    }
    // The finished value is floating; sinking it gives the service the reference that
    // free_service() drops.
    service->answer = g_variant_ref_sink(managed_objects(*service));
    return TRUE;
}

// Also fits a service whose load failed: a missing answer is skipped and the streams added so far
// are released. Afterwards the service is empty, so a second call does nothing.
void free_service(simulated_service *service)
{
    if (service->answer != nullptr)
        g_variant_unref(service->answer);
    service->answer = nullptr;
    // The vector holds plain pointers, so clearing it would not release the properties; each is
    // dropped first.
    for (simulated_stream &stream : service->streams)
        g_variant_unref(stream.properties);
    service->streams.clear();
}
