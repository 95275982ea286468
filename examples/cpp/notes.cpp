// Keeps notes in notes.db: in the folder given as the first argument, or in
// the default folder.  Build: c++ notes.cpp $(pkg-config --cflags --libs quorvel)
#include <quorvel.h>

#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>

namespace {

// A returned text is the library's until the next call of the same
// function from any thread: copy it under the lock that serialises calls.
std::mutex quorvel_mutex;

std::string data(const std::string &sql)
{
    std::lock_guard<std::mutex> lock(quorvel_mutex);
    return GetDATAfromDB(sql.c_str());
}

std::string db_path()
{
    std::lock_guard<std::mutex> lock(quorvel_mutex);
    return GetDBPath();
}

std::int64_t count(const std::string &sql)
{
    std::lock_guard<std::mutex> lock(quorvel_mutex);
    return CountRowsinDB(sql.c_str());
}

bool update(const std::string &sql)
{
    std::lock_guard<std::mutex> lock(quorvel_mutex);
    return UpdateValueinDB(sql.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    const std::string note = "Grüße, 世界 ✓";   // this file is UTF-8
    {
        std::lock_guard<std::mutex> lock(quorvel_mutex);
        if (!SetDBPath("notes.db") || (argc > 1 && !SetCustomPath(argv[1])) ||
            !CreateTableinDB("CREATE TABLE IF NOT EXISTS notes(body TEXT);"))
            return 1;
    }
    const std::int64_t before = count("SELECT count(*) FROM notes;");
    if (!update("INSERT INTO notes VALUES ('hello');") ||
        !update("INSERT INTO notes VALUES ('" + note + "');"))
        return 1;
    const std::int64_t after = count("SELECT count(*) FROM notes;");
    const std::string last = data("SELECT body FROM notes ORDER BY rowid DESC LIMIT 1;");
    if (after != before + 2 || last != note) {
        std::cerr << "unexpected: " << after << " notes, last: " << last << '\n';
        return 1;
    }
    std::cout << db_path() << ": " << after << " notes, last: " << last << '\n';
    return 0;
}
