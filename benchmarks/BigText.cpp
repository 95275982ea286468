// What one large text costs in resident memory, and whether it is given back.
//
//   quorvel_bigtext BYTES stored|computed library|sqlite
//
// The text is BYTES characters: a row stored in the file ("stored", read
// with SELECT v FROM big) or made by the query itself ("computed",
// SELECT hex(zeroblob(BYTES / 2)), where SQLite also holds the blob).
// "library" reads it through GetDATAfromDB; "sqlite" makes the SQLite calls
// directly and keeps nothing (SQLite's own copy only, the floor).
//
// Prints one line of resident sizes in KiB, from /proc/self:
//   start peak after_call after_other after_next
// start: after a small GetDATAfromDB call; peak: the highest resident size
// during the large call; after_call: once it returned; after_other: after a
// small GetDateTimeOfDB call (the large text must still be valid);
// after_next: after the next small GetDATAfromDB call, once the large text
// is no longer valid.  For "sqlite" the last two are "-".
#include "Measure.h"
#include "quorvel.h"

#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

int Usage()
{
    std::fputs("usage: quorvel_bigtext BYTES stored|computed library|sqlite\n", stderr);
    return 2;
}

// Made in a child process, so that nothing of the setup is left in the
// measured process's heap.
bool MakeDatabase(const std::string& path, long long bytes, bool stored)
{
    const pid_t child = fork();
    if (child == 0) {
        std::string sql = "CREATE TABLE small(v TEXT); INSERT INTO small VALUES ('2026-01-01 00:00:00');";
        if (stored) {
            sql += "CREATE TABLE big(v TEXT); INSERT INTO big VALUES (hex(zeroblob(" + std::to_string(bytes / 2) + ")));";
        }
        sqlite3* db = nullptr;
        const bool made = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                          sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        std::_Exit(made ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// SQLite's copy of the text, read and dropped: the peak is what SQLite
// alone needs.
long long ReadDirectly(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    long long length = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            length = text != nullptr ? static_cast<long long>(std::strlen(reinterpret_cast<const char*>(text))) : 0;
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return length;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        return Usage();
    }
    const long long bytes = std::atoll(argv[1]) / 2 * 2;
    const std::string where = argv[2];
    const std::string who = argv[3];
    if (bytes <= 0 || (where != "stored" && where != "computed") || (who != "library" && who != "sqlite")) {
        return Usage();
    }

    std::string pattern = (fs::temp_directory_path() / "quorvel-bigtext-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = pattern;
    const std::string path = folder + "/big.db";
    const bool stored = where == "stored";
    if (!MakeDatabase(path, bytes, stored)) {
        std::fputs("cannot make the database\n", stderr);
        fs::remove_all(folder);
        return 1;
    }
    const std::string bigSql = stored ? "SELECT v FROM big;" : "SELECT hex(zeroblob(" + std::to_string(bytes / 2) + "));";
    const char* smallSql = "SELECT v FROM small;";

    SetDBPath("big.db");
    SetCustomPath(folder.c_str());
    std::strlen(GetDATAfromDB(smallSql));
    const long start = bench::ResidentKiB();
    bench::ResetPeakResident();

    long long length = 0;
    long afterOther = -1;
    long afterNext = -1;
    long peak = 0;
    long afterCall = 0;
    if (who == "library") {
        length = static_cast<long long>(std::strlen(GetDATAfromDB(bigSql.c_str())));
        peak = bench::PeakResidentKiB();
        afterCall = bench::ResidentKiB();
        std::strlen(GetDateTimeOfDB(smallSql));
        afterOther = bench::ResidentKiB();
        std::strlen(GetDATAfromDB(smallSql));
        afterNext = bench::ResidentKiB();
    } else {
        length = ReadDirectly(path, bigSql.c_str());
        peak = bench::PeakResidentKiB();
        afterCall = bench::ResidentKiB();
    }
    std::error_code error;
    fs::remove_all(folder, error);
    if (length != bytes) {
        std::fprintf(stderr, "the text has %lld characters, not %lld\n", length, bytes);
        return 1;
    }
    if (afterOther < 0) {
        std::printf("%ld %ld %ld - -\n", start, peak, afterCall);
    } else {
        std::printf("%ld %ld %ld %ld %ld\n", start, peak, afterCall, afterOther, afterNext);
    }
    return 0;
}
