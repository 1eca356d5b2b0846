// Prints the program's own tables as JSON, for the check that compares the documents with them.
// The keys, words, methods and limit come from the tables themselves; the errors from the
// answers the program writes for each row, so that what is compared is what a client gets.
#include "front/request-private.h"
#include "front/versions.h"
#include "response/envelope.h"
#include "streams/checks-private.h"
#include "streams/property_table.h"

#include <glib-object.h>
#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

struct json_type_name {
    GType type;
    const char *name;
};

// The JSON type each conversion of the collector produces.
const json_type_name json_types[] = {
    {G_TYPE_STRING, "string"},
    {G_TYPE_UINT, "integer"},
    {G_TYPE_BOOLEAN, "boolean"},
    {G_TYPE_OBJECT, "object"},
};

[[noreturn]] void fail(const std::string &why)
{
    fprintf(stderr, "program_tables: %s\n", why.c_str());
    exit(2);
}

const char *json_type_of(const stream_property &row)
{
    for (const json_type_name &entry : json_types) {
        if (entry.type == row.type)
            return entry.name;
    }
    fail(std::string("no JSON type known for the type of property ") + row.name);
}

// The words the API reports for a checked string property: every known word its check accepts,
// as its normaliser reports it. A check that accepts none of them has a list this tool is not
// given (every_word_list), which would leave the documents unchecked: that fails.
json_t *reported_words(const stream_property &row)
{
    json_t *words = json_array();
    for (size_t list = 0; list < every_word_list_count; list++) {
        for (size_t n = 0; n < every_word_list[list]->count; n++) {
            const char *accepted = every_word_list[list]->words[n].accepted;
            if (row.validate_str(accepted) != TRUE)
                continue;
            g_autofree gchar *normalised = row.transform ? row.transform(accepted) : nullptr;
            json_array_append_new(words, json_string(normalised ? normalised : accepted));
        }
    }
    if (json_array_size(words) == 0)
        fail(std::string("the check of ") + row.name + " accepts none of the known word lists");
    return words;
}

// The smallest number a number check accepts, probed from 0 up; the checks refuse at most a few.
json_t *smallest_accepted(const stream_property &row)
{
    for (guint32 value = 0; value < 16; value++) {
        if (row.validate_uint == nullptr || row.validate_uint(value) == TRUE)
            return json_integer(value);
    }
    fail(std::string("the check of ") + row.name + " refuses every number below 16");
}

json_t *stream_keys()
{
    json_t *keys = json_array();
    for (int index = 0; index < stream_property_count; index++) {
        const stream_property &row = stream_properties[index];
        json_t *key = json_pack("{s:s, s:s}", "key", row.name, "type", json_type_of(row));
        if (row.validate_str != nullptr)
            json_object_set_new(key, "values", reported_words(row));
        if (row.type == G_TYPE_UINT)
            json_object_set_new(key, "minimum", smallest_accepted(row));
        json_array_append_new(keys, key);
    }
    return keys;
}

// Each method the dispatch table names, once, in the order of its first row.
json_t *methods()
{
    json_t *names = json_array();
    for (size_t index = 0; index < dispatch_row_count; index++) {
        const char *method = dispatch_table[index].method;
        bool seen = method == nullptr;
        for (size_t n = 0; n < json_array_size(names) && !seen; n++)
            seen = strcmp(json_string_value(json_array_get(names, n)), method) == 0;
        if (!seen)
            json_array_append_new(names, json_string(method));
    }
    return names;
}

json_t *api_versions()
{
    json_t *versions = json_array();
    for (const char *const *entry = supported_api_versions; *entry != nullptr; entry++)
        json_array_append_new(versions, json_string(*entry));
    return versions;
}

// What the program writes to standard output while `write` runs.
template <typename Write> std::string captured_answer(Write write)
{
    char name[] = "/tmp/program-tables.XXXXXX";
    const int file = mkstemp(name);
    if (file < 0)
        fail("cannot make a temporary file");
    (void)unlink(name);
    (void)fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    if (saved < 0 || dup2(file, STDOUT_FILENO) < 0)
        fail("cannot redirect standard output");
    write();
    (void)fflush(stdout);
    (void)dup2(saved, STDOUT_FILENO);
    (void)close(saved);
    std::string text;
    char piece[4096];
    ssize_t length;
    (void)lseek(file, 0, SEEK_SET);
    while ((length = read(file, piece, sizeof piece)) > 0)
        text.append(piece, static_cast<size_t>(length));
    (void)close(file);
    return text;
}

// The value of header field `name` in a CGI answer, or "" when it has none.
std::string header_field(const std::string &answer, const std::string &name)
{
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    const std::string wanted = "\r\n" + name + ": ";
    const size_t at = ("\r\n" + head).find(wanted);
    if (at == std::string::npos)
        return "";
    const size_t start = at + wanted.size() - 2;
    return head.substr(start, head.find("\r\n", start) - start);
}

std::string body_of(const std::string &answer)
{
    const size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos)
        fail("an answer without the end of its header block: " + answer);
    return answer.substr(end + 4);
}

// An error answer as {status, allow, code, message}: the status as its number.
json_t *error_fields(const std::string &answer)
{
    const std::string status = header_field(answer, "Status");
    const std::string allow = header_field(answer, "Allow");
    json_error_t error;
    json_t *body = json_loads(body_of(answer).c_str(), 0, &error);
    json_t *inner = json_object_get(body, "error");
    if (!json_is_integer(json_object_get(inner, "code")) ||
        !json_is_string(json_object_get(inner, "message")))
        fail("an answer that is no error envelope: " + answer);
    json_t *fields =
        json_pack("{s:i, s:O, s:O}", "status", atoi(status.c_str()), "code",
                  json_object_get(inner, "code"), "message", json_object_get(inner, "message"));
    json_object_set_new(fields, "allow", allow.empty() ? json_null() : json_string(allow.c_str()));
    json_decref(body);
    return fields;
}

json_t *errors()
{
    json_t *rows = json_array();
    for (size_t index = 0; index < static_cast<size_t>(api_error::count); index++) {
        const auto error = static_cast<api_error>(index);
        json_array_append_new(
            rows, error_fields(captured_answer([error] { send_api_error(error, nullptr); })));
    }
    return rows;
}

void *no_memory(size_t)
{
    return nullptr;
}

// The answer the error writer falls back on when it cannot build one: with every jansson
// allocation failing, whatever the row.
json_t *fallback_error()
{
    json_malloc_t allocate;
    json_free_t release;
    json_get_alloc_funcs(&allocate, &release);
    json_set_alloc_funcs(no_memory, release);
    const std::string answer =
        captured_answer([] { send_api_error(api_error::method_not_supported, nullptr); });
    json_set_alloc_funcs(allocate, release);
    json_t *fields = error_fields(answer);
    json_object_set_new(fields, "text", json_string(body_of(answer).c_str()));
    return fields;
}

} // namespace

int main()
{
    json_t *tables =
        json_pack("{s:o, s:I, s:o, s:o, s:o, s:o}", "api_versions", api_versions(), "body_limit",
                  json_int_t{request_body_limit}, "methods", methods(), "stream_keys",
                  stream_keys(), "errors", errors(), "fallback_error", fallback_error());
    if (tables == nullptr || json_dumpf(tables, stdout, JSON_INDENT(2)) != 0)
        fail("cannot write the tables");
    json_decref(tables);
    putchar('\n');
    return 0;
}
