// Serialises JSON through json_dump_callback, keeping count of every piece (see the header).
#include "response/json_text.h"

#include <cstdint>
#include <cstring>

namespace
{

// The text jansson's dumper hands out piece by piece. `failed` records a piece that could not be
// kept: jansson 2.14 carries on past a failed object key and would report success.
struct dump_buffer {
    char *text;
    size_t length;
    size_t capacity; // bytes allocated, the terminating NUL included
    bool failed;
};

// jansson's allocator, which the text is made and released with, so that running out of memory
// there is seen as for any of its values.
struct jansson_allocator {
    json_malloc_t allocate = nullptr;
    json_free_t release = nullptr;
};

jansson_allocator current_allocator()
{
    jansson_allocator allocator;
    json_get_alloc_funcs(&allocator.allocate, &allocator.release);
    return allocator;
}

bool grow(dump_buffer *buffer, size_t needed)
{
    size_t capacity = buffer->capacity != 0 ? buffer->capacity : 256;
    while (capacity < needed) {
        if (capacity > SIZE_MAX / 2)
            return false;
        capacity *= 2;
    }
    const jansson_allocator allocator = current_allocator();
    char *larger = static_cast<char *>(allocator.allocate(capacity));
    if (larger == nullptr)
        return false;
    if (buffer->text != nullptr) {
        memcpy(larger, buffer->text, buffer->length + 1);
        allocator.release(buffer->text);
    }
    buffer->text = larger;
    buffer->capacity = capacity;
    return true;
}

int append_piece(const char *piece, size_t size, void *data)
{
    dump_buffer *buffer = static_cast<dump_buffer *>(data);
    if (buffer->failed)
        return -1;
    if (size > SIZE_MAX - 1 - buffer->length || (buffer->length + size + 1 > buffer->capacity &&
                                                 !grow(buffer, buffer->length + size + 1))) {
        buffer->failed = true;
        return -1;
    }
    memcpy(buffer->text + buffer->length, piece, size);
    buffer->length += size;
    buffer->text[buffer->length] = '\0';
    return 0;
}

} // namespace

char *serialise_json(const json_t *json, size_t flags)
{
    dump_buffer buffer = {nullptr, 0, 0, false};
    const int result = json_dump_callback(json, append_piece, &buffer, flags);
    if (result != 0 || buffer.failed) {
        release_json_text(buffer.text);
        return nullptr;
    }
    return buffer.text;
}

void release_json_text(char *text)
{
    if (text != nullptr)
        current_allocator().release(text);
}
