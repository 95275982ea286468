// Keeps notes in notes.db: in the folder given as the first argument, or in
// the default folder.  Build: c++ notes.cpp $(pkg-config --cflags --libs quorvel)
#include <quorvel.h>

#include <cstdint>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    const std::string note = "Grüße, 世界 ✓";   // this file is UTF-8
    const std::string quoted = "it's here";      // a quote ends an SQL literal
    if (!SetDBPath("notes.db") || (argc > 1 && !SetCustomPath(argv[1])) ||
        !CreateTableinDB("CREATE TABLE IF NOT EXISTS notes(body TEXT);"))
        return 1;
    const std::int64_t before = CountRowsinDB("SELECT count(*) FROM notes;");
    // Each text is a value bound to the ?, never spliced into the SQL: a
    // value is for this thread's next data call only.
    const auto insert = [](const std::string &text) {
        return QuorvelBindText(1, text.c_str()) && UpdateValueinDB("INSERT INTO notes VALUES (?);");
    };
    if (!insert(quoted) || !insert(note))
        return 1;
    const std::int64_t after = CountRowsinDB("SELECT count(*) FROM notes;");
    // A returned text is the library's until this thread's next call of the
    // same function: copy it (here into a std::string) on the calling thread.
    const std::string previous = GetDATAfromDB("SELECT body FROM notes ORDER BY rowid DESC LIMIT 1 OFFSET 1;");
    const std::string last = GetDATAfromDB("SELECT body FROM notes ORDER BY rowid DESC LIMIT 1;");
    if (after != before + 2 || previous != quoted || last != note) {
        std::cerr << "unexpected: " << after << " notes, last: " << last << '\n';
        return 1;
    }
    std::cout << GetDBPath() << ": " << after << " notes, last: " << last << '\n';
    return 0;
}
