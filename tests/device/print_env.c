/* A stand-in for the program in the device tests: answers 200 with its whole environment, one
 * variable a line, so a test can see what a web server hands a CGI program. */
#include <stdio.h>

extern char **environ;

int main(void)
{
    fputs("Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n", stdout);
    for (char **variable = environ; *variable != NULL; variable++)
        printf("%s\n", *variable);
    return 0;
}
