// Fuzzes the value road: an arbitrary GVariant (type string, then serialised bytes GLib takes as
// untrusted) through the conversion of every row of the stream property table.
#include "streams/collector-private.h"

#include <glib.h>
#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

[[noreturn]] void fail(const stream_property &row, GVariant *value, const char *why)
{
    g_autofree gchar *text = g_variant_print(value, TRUE);
    fprintf(stderr, "value_fuzz: %s: %s (value %.200s)\n", row.name, why, text);
    abort();
}

// What a stored key must hold: exactly what was read, of the row's JSON type.
void check_stored(const stream_property &row, GVariant *value, json_t *stored)
{
    switch (row.type) {
    case G_TYPE_BOOLEAN:
        if (!json_is_boolean(stored) || json_is_true(stored) != bool(g_variant_get_boolean(value)))
            fail(row, value, "boolean not as read");
        return;
    case G_TYPE_UINT:
        if (!json_is_integer(stored) || json_integer_value(stored) != g_variant_get_uint32(value))
            fail(row, value, "number not as read");
        return;
    case G_TYPE_STRING: {
        const char *read = g_variant_get_string(value, nullptr);
        g_autofree gchar *normalised = row.transform != nullptr ? row.transform(read) : nullptr;
        const char *text = json_string_value(stored);
        if (text == nullptr || strcmp(text, normalised != nullptr ? normalised : read) != 0)
            fail(row, value, "string not as read");
        return;
    }
    default:
        if (!json_is_object(stored) || json_object_size(stored) > g_variant_n_children(value))
            fail(row, value, "options not as read");
        const char *key = nullptr;
        json_t *member = nullptr;
        json_object_foreach(stored, key, member)
        {
            // A key given twice keeps its last value, as a JSON object set does.
            const char *read = nullptr;
            GVariantIter iter;
            const char *entry_key = nullptr;
            const char *entry_text = nullptr;
            g_variant_iter_init(&iter, value);
            while (g_variant_iter_next(&iter, "{&s&s}", &entry_key, &entry_text))
                if (strcmp(entry_key, key) == 0)
                    read = entry_text;
            if (read == nullptr || !json_is_string(member) ||
                strcmp(read, json_string_value(member)) != 0)
                fail(row, value, "an option not as read");
        }
    }
}

void convert_through(const stream_property &row, GVariant *value)
{
    json_t *stream_json = json_object();
    const property_outcome outcome = convert_property(stream_json, row, value);
    json_t *stored = json_object_get(stream_json, row.name);
    if ((outcome == property_outcome::stored) != (stored != nullptr) ||
        json_object_size(stream_json) > 1)
        fail(row, value, "the outcome does not match the object");
    if (stored != nullptr)
        check_stored(row, value, stored);
    g_autofree char *text = json_dumps(stream_json, 0);
    if (text == nullptr)
        fail(row, value, "the stream object does not serialise");
    json_decref(stream_json);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const void *nul = memchr(data, '\0', size);
    if (nul == nullptr)
        return 0;
    const char *type_string = reinterpret_cast<const char *>(data);
    if (!g_variant_type_string_is_valid(type_string) ||
        !g_variant_type_is_definite(G_VARIANT_TYPE(type_string)))
        return 0;
    const size_t offset = strlen(type_string) + 1;
    // A copy, so GLib sees the bytes at its own alignment and they outlive the variant.
    g_autoptr(GBytes) bytes = g_bytes_new(data + offset, size - offset);
    g_autoptr(GVariant) value =
        g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type_string), bytes, FALSE));
    for (int index = 0; index < stream_property_count; index++)
        convert_through(stream_properties[index], value);
    return 0;
}
