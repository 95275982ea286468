/* A tiny host written in C: builds against an installed Quorvel and makes a
** round trip through its functions.  Usage: consumer FOLDER */
#include <quorvel.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: consumer FOLDER\n");
        return 2;
    }
    if (!SetDBPath("consumer.db") || !SetCustomPath(argv[1])) {
        return 1;
    }
    if (!CreateTableinDB("CREATE TABLE IF NOT EXISTS notes(body TEXT);") ||
        !UpdateValueinDB("INSERT INTO notes VALUES ('hello from C');")) {
        return 1;
    }
    int64_t count = CountRowsinDB("SELECT count(*) FROM notes;");
    const char *body = GetDATAfromDB("SELECT body FROM notes LIMIT 1;");
    printf("%s %lld %s\n", GetDBPath(), (long long)count, body);
    return count == 1 && strcmp(body, "hello from C") == 0 ? 0 : 1;
}
