// Writes one whole CGI answer, the one writer of both programs' header fields.
#pragma once

// Writes Content-Type, Status, Allow (when `allow` is not NULL), Content-Length and the end of
// the header block, then `body` unless `with_body` is false (HEAD gets the same header fields).
// Called only once the whole body exists, so no answer ever goes out half-written.
void write_answer(const char *content_type, const char *status, const char *allow, const char *body,
                  bool with_body = true);
