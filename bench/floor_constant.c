/* Floor: a CGI that reads its body and prints a constant answer, linked with the program's
 * libraries, so its cost is process start-up and library loading alone. */
#include <stdio.h>
#include <unistd.h>

static const char answer[] =
    "{\n  \"apiVersion\": \"1.0\",\n  \"method\": \"getSupportedVersions\",\n"
    "  \"data\": {\n    \"apiVersions\": [\n      \"1.0\"\n    ]\n  }\n}";

int main(void)
{
    char body[257];
    while (read(0, body, sizeof body) > 0)
        ;
    printf("Content-Type: application/json\r\nStatus: 200 OK\r\nContent-Length: %zu\r\n\r\n%s",
           sizeof answer - 1, answer);
    return 0;
}
