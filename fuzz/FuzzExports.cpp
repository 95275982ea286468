// libFuzzer target: drives the functions with fuzzed SQL text and a
// fuzzed order of calls, on a temporary folder of its own.
//
// The input is read as lines.  The first character of a line picks the
// call, the rest is its argument ("NULL" stands for a null pointer):
//   0 SetDBPath(name)      name loses '/' and '\', so it stays in the folder
//   1 SetCustomPath(which) 's' a sub-folder, 'm' a missing folder, else the
//                          temporary folder itself
//   2 GetDBPath()
//   3 CreateTableinDB(sql) 4 UpdateValueinDB(sql) 5 CountRowsinDB(sql)
//   6 GetDateTimeOfDB(sql) 7 GetDATAfromDB(sql)
//
// Every connection the library opens is confined: no attached databases
// (which also stops VACUUM INTO), a 1 MiB limit on texts and blobs, a cap on
// the pages of a file and on the work of one statement.  A broken promise of
// the library (a connection left open, a wrong path, a null text) aborts.
#include "quorvel.h"


#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int kStepsBetweenChecks = 1000;
constexpr int kMaxChecks = 1000;  // about a million virtual machine steps
int progressChecks = 0;

int StopRunaway(void*)
{
    return ++progressChecks > kMaxChecks ? 1 : 0;
}

int RefuseEscapes(void*, int action, const char* first, const char*, const char*, const char*)
{
    if (action == SQLITE_ATTACH || action == SQLITE_DETACH) {
        return SQLITE_DENY;
    }
    if (action == SQLITE_PRAGMA && first != nullptr &&
        (sqlite3_stricmp(first, "max_page_count") == 0 || sqlite3_stricmp(first, "page_size") == 0)) {
        return SQLITE_DENY;
    }
    return SQLITE_OK;
}

int Confine(sqlite3* db, char**, const sqlite3_api_routines*)
{
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1 << 20);
    sqlite3_exec(db, "PRAGMA max_page_count = 2048;", nullptr, nullptr, nullptr);
    sqlite3_set_authorizer(db, RefuseEscapes, nullptr);
    sqlite3_progress_handler(db, kStepsBetweenChecks, StopRunaway, nullptr);
    return SQLITE_OK;
}

[[noreturn]] void Broken(const char* promise)
{
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}

struct Sandbox {
    std::string folder;
    Sandbox()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvel-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            Broken("a temporary folder");
        }
        folder = pattern;
        setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    }
    ~Sandbox()
    {
        std::error_code error;
        fs::remove_all(folder, error);
    }
    // Every input starts from an empty folder with one sub-folder.
    void Reset() const
    {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            fs::remove_all(entry.path(), error);
        }
        fs::create_directory(folder + "/sub", error);
    }
};

const char* ArgumentOrNull(const std::string& argument)
{
    return argument == "NULL" ? nullptr : argument.c_str();
}

// The process's open file descriptors: every call closes its connection,
// so the count after each call of an input is the count at the input's
// start (libFuzzer itself may open files between inputs).
long OpenDescriptors()
{
    std::error_code error;
    long count = 0;
    for (fs::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end; entry.increment(error)) {
        ++count;
    }
    return count;
}

void CheckNoConnectionLeft(long descriptorsBefore)
{
    if (OpenDescriptors() != descriptorsBefore) {
        Broken("every call closes its connection");
    }
}

void CheckText(const char* text)
{
    if (text == nullptr) {
        Broken("a text result is never null");
    }
}

// A false result says why.
void CheckReason()
{
    const char* reason = QuorvelLastError();
    if (reason == nullptr || *reason == '\0') {
        Broken("a failed call has a reason in QuorvelLastError");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Sandbox sandbox;
    sandbox.Reset();
    const long descriptorsAtStart = OpenDescriptors();

    // The location as the library should hold it; the library keeps its
    // own from the previous input, so both start from one name in the
    // default folder (an empty name and an empty folder are refused).
    std::string name = "start.db";
    std::string folder = sandbox.folder + "/data/Orvane/Velto";
    if (!SetDBPath(name.c_str()) || SetDBPath("") || SetCustomPath("")) {
        Broken("a name can be set, an empty name and an empty folder cannot");
    }

    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos) {
            end = input.size();
        }
        const std::string line = input.substr(start, end - start);
        start = end + 1;
        if (line.empty()) {
            continue;
        }
        std::string argument = line.substr(1);
        progressChecks = 0;
        // The library never shuts SQLite down, so the registration stays;
        // should anything shut it down all the same, it would be gone, so
        // it is made again (a no-op otherwise) before every call.
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(Confine));
        switch (line[0]) {
        case '0': {
            for (char& c : argument) {
                if (c == '/' || c == '\\') {
                    c = '_';
                }
            }
            const char* given = ArgumentOrNull(argument);
            const bool set = SetDBPath(given);
            if (set != (given != nullptr && *given != '\0')) {
                Broken("SetDBPath is false exactly for a null or empty name");
            }
            if (set) {
                name = std::string(given);  // the text ends at a NUL
                folder = sandbox.folder + "/data/Orvane/Velto";
            }
            break;
        }
        case '1': {
            const std::string chosen = argument.rfind('s', 0) == 0   ? sandbox.folder + "/sub"
                                       : argument.rfind('m', 0) == 0 ? sandbox.folder + "/missing"
                                                                     : sandbox.folder;
            const char* given = argument == "NULL" ? nullptr : chosen.c_str();
            if (SetCustomPath(given) != (given != nullptr)) {
                Broken("SetCustomPath is false exactly for a null folder");
            }
            if (given != nullptr) {
                folder = chosen;
            }
            break;
        }
        case '2': {
            const char* path = GetDBPath();
            CheckText(path);
            if (path != folder + "/" + name) {
                Broken("GetDBPath gives the folder and the name in force");
            }
            break;
        }
        case '3':
            if (!CreateTableinDB(ArgumentOrNull(argument))) {
                CheckReason();
            }
            break;
        case '4':
            if (!UpdateValueinDB(ArgumentOrNull(argument))) {
                CheckReason();
            }
            break;
        case '5':
            CountRowsinDB(ArgumentOrNull(argument));
            break;
        case '6':
            CheckText(GetDateTimeOfDB(ArgumentOrNull(argument)));
            break;
        case '7':
            CheckText(GetDATAfromDB(ArgumentOrNull(argument)));
            break;
        default:
            break;
        }
        CheckNoConnectionLeft(descriptorsAtStart);
        CheckText(QuorvelLastError());
    }
    return 0;
}
