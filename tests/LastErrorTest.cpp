// Why a call failed: QuorvelLastError for each kind of failure, per thread,
// the QUORVEL_LOG diagnostic log, and the inputs that must not put the data
// anywhere the host did not name.
#include "support/LibraryTest.h"
#include "support/LoadedLibrary.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include "reliability/FailingAllocators.h"

#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quorvel::test {
namespace {

std::string Bool(bool value)
{
    return value ? "true" : "false";
}

struct ErrorCase {
    std::string what;
    std::function<std::string()> call;  // the call's result, as text
    std::string result;
    std::string lastError;  // what QuorvelLastError says afterwards
    // Where the last error is read when not from this thread's
    // QuorvelLastError: a call made on another thread, or by another copy of
    // the library, reads its own and leaves it here.
    std::function<std::string()> readLastError = [] { return std::string(QuorvelLastError()); };
};

#if !defined(_WIN32)
// Runs CALL on a thread of its own, as that thread's first call, and gives
// what it returned and that thread's last error afterwards.
std::pair<std::string, std::string> OnANewThread(const std::function<std::string()>& call)
{
    std::pair<std::string, std::string> outcome;
    std::thread([&] {
        outcome.first = call();
        outcome.second = QuorvelLastError();
    }).join();
    return outcome;
}
#endif

class LastErrorTest : public LibraryTest {};

TEST_F(LastErrorTest, EachFailureSaysWhichFunctionFailedAndWhy)
{
    const std::string path = MakeThreeRowTable();
    ASSERT_TRUE(CreateTableinDB(
        "CREATE TABLE refused(why);"
        "CREATE TRIGGER refuse BEFORE INSERT ON refused BEGIN"
        "  SELECT RAISE(ABORT, 'first line\nsecond line\r\nthird line')"
        "  WHERE new.why = 'lines';"
        "  SELECT RAISE(ABORT, '') WHERE new.why = '';"
        "END;"));
#if !defined(_WIN32)
    const std::string longFolder = temp / std::string(300, 'f');
    // What a case read where its call left it, for readElsewhere to give.
    std::string leftElsewhere;
    const auto readElsewhere = [&] { return leftElsewhere; };
#endif
    std::string freshLastError;
    const ErrorCase cases[] = {
        {"a table that does not exist", [] { return Bool(UpdateValueinDB("INSERT INTO nowhere VALUES (1);")); },
         "false", "UpdateValueinDB: no such table: nowhere"},
        {"a constraint", [] { return Bool(UpdateValueinDB("INSERT INTO t VALUES (NULL);")); }, "false",
         "UpdateValueinDB: NOT NULL constraint failed: t.x"},
        {"a failing script statement", [] { return Bool(CreateTableinDB("CREATE TABLE t(y);")); }, "false",
         "CreateTableinDB: table t already exists"},
        {"a script that leaves its transaction open",
         [] { return Bool(CreateTableinDB("BEGIN; INSERT INTO t VALUES (4);")); }, "false",
         "CreateTableinDB: the script left its transaction open: rolled back, nothing kept"},
        {"a query that does not compile", [] { return std::string(GetDATAfromDB("SELECT x FROM nowhere;")); }, "",
         "GetDATAfromDB: no such table: nowhere"},
        {"a null SQL text", [] { return std::to_string(CountRowsinDB(nullptr)); }, "0",
         "CountRowsinDB: no SQL text (a null pointer)"},
        {"a null name", [] { return Bool(SetDBPath(nullptr)); }, "false", "SetDBPath: no name (a null pointer)"},
        {"an empty folder", [] { return Bool(SetCustomPath("")); }, "false", "SetCustomPath: the folder is empty"},
        {"a null folder", [] { return Bool(SetCustomPath(nullptr)); }, "false",
         "SetCustomPath: no folder (a null pointer)"},
        // A copy of the library of its own, which no SetDBPath has named a
        // file for (a folder alone names none).
        {"a data call before any SetDBPath",
         [&] {
             LoadedLibrary fresh(QUORVEL_LIBRARY_FILE);
             if (fresh.handle == nullptr || !fresh.allFound || !fresh.setCustomPath(temp.path().c_str())) {
                 return std::string("no such load");
             }
             const std::string result = Bool(fresh.createTable("CREATE TABLE t(x);"));
             freshLastError = fresh.lastError();
             return result;
         },
         "false", "CreateTableinDB: no database file name: call SetDBPath first",
         [&] { return freshLastError; }},
        // A message of several lines comes out as one line.
        {"a message of several lines", [] { return Bool(UpdateValueinDB("INSERT INTO refused VALUES ('lines');")); },
         "false", "UpdateValueinDB: first line second line  third line"},
        {"a failure with no message", [] { return Bool(UpdateValueinDB("INSERT INTO refused VALUES ('');")); },
         "false", "UpdateValueinDB: unknown error"},
        // No exception of any kind leaves a call: one that is not about
        // memory (here the platform's, in a pause) gives the failure value.
        {"an exception inside the call",
         [&] {
             LockHolder holder(path, LockHolder::Mode::Exclusive);
             platform.onPause = [](int) { throw std::runtime_error("thrown in a pause"); };
             const std::int64_t count = CountRowsinDB("SELECT count(*) FROM t;");
             platform.onPause = nullptr;
             return std::to_string(count);
         },
         "0", "CountRowsinDB: unexpected error"},
#if !defined(_WIN32)
        // The suite's operator new fails its next allocation: the copy of
        // the longer folder.
        {"memory that runs out",
         [&] {
             NewAllocator().Arm(1);
             const bool stored = SetCustomPath(longFolder.c_str());
             NewAllocator().Disarm();
             leftElsewhere = QuorvelLastError();
             return Bool(stored) + " " + GetDBPath();
         },
         "false " + path, "SetCustomPath: out of memory", readElsewhere},
        {"a copy of the library whose load ran out of memory",
         [&] {
             std::optional<LoadedLibrary> library;
             LoadRunningOutOfMemory(library);
             if (!library) {
                 return std::string("no such load");
             }
             const std::string result = Bool(library->setDBPath("app.db"));
             leftElsewhere = library->lastError();
             return result;
         },
         "false", "SetDBPath: the library is not loaded properly (no database object)",
         readElsewhere},
        // A thread's first call makes its record; when there is no memory
        // for it, the call says so, and so does QuorvelLastError.
        {"a thread's first call with no memory for its record",
         [&] {
             const auto [result, reason] = OnANewThread([] {
                 NewAllocator().Arm(1);
                 const bool bound = QuorvelBindNull(1);
                 NewAllocator().Disarm();
                 return Bool(bound);
             });
             leftElsewhere = reason;
             return result;
         },
         "false", "QuorvelBindNull: no memory for this thread's record", readElsewhere},
        // A bind of a thread that has its record, with no memory for the
        // value's place: it fails, says so, and keeps nothing.
        {"a bind with no memory for its value's place",
         [&] {
             return OnANewThread([&] {
                        QuorvelClearBindings();  // makes the record, with no room for values yet
                        NewAllocator().Arm(1);
                        const bool bound = QuorvelBindInteger(1, 5);
                        NewAllocator().Disarm();
                        leftElsewhere = QuorvelLastError();
                        // A value kept would fail a statement without parameters.
                        return Bool(bound) + " " + std::to_string(CountRowsinDB("SELECT 1;"));
                    })
                 .first;
         },
         "false 1", "QuorvelBindInteger: out of memory", readElsewhere},
        {"a thread's own location with no memory for its record",
         [&] {
             const auto [result, reason] = OnANewThread([&] {
                 NewAllocator().Arm(1);
                 const bool set = QuorvelSetThreadLocation(temp.path().c_str(), "app.db");
                 NewAllocator().Disarm();
                 return Bool(set);
             });
             leftElsewhere = reason;
             return result;
         },
         "false", "QuorvelSetThreadLocation: no memory for this thread's record", readElsewhere},
        // Once memory is back, the thread has its record, and no error.
        {"a thread's QuorvelLastError with no memory for its record",
         [&] {
             const auto [result, reason] = OnANewThread([] {
                 NewAllocator().Arm(1);
                 const char* first = QuorvelLastError();
                 NewAllocator().Disarm();
                 return std::string(first);
             });
             leftElsewhere = reason;
             return result;
         },
         "QuorvelLastError: no memory for this thread's record", "", readElsewhere},
#endif
        // Successes, real zeros and empty answers included: the empty text.
        {"a count", [] { return std::to_string(CountRowsinDB("SELECT count(*) FROM t;")); }, "3", ""},
        {"a count of 0", [] { return std::to_string(CountRowsinDB("SELECT count(*) FROM t WHERE 0;")); }, "0", ""},
        {"an empty answer", [] { return std::string(GetDateTimeOfDB("SELECT '';")); }, "", ""},
        {"a change", [] { return Bool(UpdateValueinDB("UPDATE t SET x = x;")); }, "true", ""},
        {"the path", [&] { return std::string(GetDBPath()); }, path, ""},
        // Last: it leaves the location pointing at a missing folder.
        {"a file that cannot be opened",
         [&] {
             SetCustomPath((temp / "no-such-folder").c_str());
             return std::to_string(CountRowsinDB("SELECT 1;"));
         },
         "0",
         "CountRowsinDB: cannot open " + temp / "no-such-folder" + kPathSeparator + "app.db: the folder " +
             temp / "no-such-folder" + " does not exist"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A failure first, so that a success must clear it.
        UpdateValueinDB("nonsense;");
        ASSERT_STRNE(QuorvelLastError(), "");
        std::string result;
        CaptureStandardError([&] { result = c.call(); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(c.readLastError(), c.lastError);
        // Asking changes nothing.
        EXPECT_EQ(c.readLastError(), c.lastError);
    }
    EXPECT_EQ(PeekValue(path, "SELECT count(*) FROM t;"), 3);
}

TEST_F(LastErrorTest, EachThreadHasItsOwn)
{
    MakeThreeRowTable();
    ASSERT_FALSE(UpdateValueinDB("INSERT INTO main_thread VALUES (1);"));
    std::string otherBefore;
    std::string otherAfter;
    std::thread([&] {
        otherBefore = QuorvelLastError();
        UpdateValueinDB("INSERT INTO other_thread VALUES (1);");
        otherAfter = QuorvelLastError();
    }).join();
    EXPECT_EQ(otherBefore, "") << "a thread that has not called yet has no error";
    EXPECT_EQ(otherAfter, "UpdateValueinDB: no such table: other_thread");
    EXPECT_EQ(std::string(QuorvelLastError()), "UpdateValueinDB: no such table: main_thread");
}

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// QUORVEL_LOG adds the line after "Failed."; unset, standard error is what
// it always was; a bad setting writes nothing and changes no result.
TEST_F(LastErrorTest, TheLogWritesEachFailureWhereQuorvelLogSays)
{
    MakeThreeRowTable();
    // A failing step writes "Failed." (an overflow, which every pass would
    // meet, ends the query at once); the compile failure writes nothing of
    // its own.
    const auto failingQuery = [] { CountRowsinDB("SELECT abs(-9223372036854775807 - 1) FROM t;"); };
    const auto compileFailure = [] { EXPECT_FALSE(UpdateValueinDB("INSERT INTO nowhere VALUES (1);")); };
    const std::string failedLines = CaptureStandardError(failingQuery);
    ASSERT_NE(failedLines.find("Failed.\n"), std::string::npos);
    const std::string queryLine = "CountRowsinDB: integer overflow\n";

    {
        ScopedEnv log("QUORVEL_LOG", std::nullopt);
        EXPECT_EQ(CaptureStandardError(compileFailure), "");
        EXPECT_EQ(CaptureStandardError(failingQuery), failedLines);
    }
    {
        ScopedEnv log("QUORVEL_LOG", std::string("stderr"));
        EXPECT_EQ(CaptureStandardError(compileFailure), "UpdateValueinDB: no such table: nowhere\n");
        EXPECT_EQ(CaptureStandardError(failingQuery), failedLines + queryLine);
        EXPECT_EQ(CaptureStandardError([] { CountRowsinDB("SELECT 1;"); }), "") << "a success logs nothing";
    }
    {
        const std::string file = temp / "quorvel.log";
        WriteFile(file, "kept\n");
        ScopedEnv log("QUORVEL_LOG", file);
        EXPECT_EQ(CaptureStandardError(compileFailure), "");
        EXPECT_EQ(CaptureStandardError(failingQuery), failedLines);
        EXPECT_EQ(ReadWhole(file), "kept\nUpdateValueinDB: no such table: nowhere\n" + queryLine);
    }
    // "debug" is the debugger on Windows (nothing a test reads); elsewhere
    // it is a setting like any other.
    const std::string settings[] = {"",      "relative.log", temp / "no-such-folder" + kPathSeparator + "x.log",
                                    "STDERR", "debug"};
    for (const std::string& setting : settings) {
        SCOPED_TRACE(setting);
        ScopedEnv log("QUORVEL_LOG", setting);
        EXPECT_EQ(CaptureStandardError(compileFailure), "");
        EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), 3);
    }
    EXPECT_FALSE(Exists("relative.log"));
}

// QUORVEL_FAILED_LINE=0 silences the "Failed." lines alone, from the next
// line on; any other value leaves them, and the result is the same.
TEST_F(LastErrorTest, FailedLinesGoWhenQuorvelFailedLineIsZero)
{
    MakeThreeRowTable();
    std::int64_t count = -1;
    const auto failingQuery = [&] { count = CountRowsinDB("SELECT abs(-9223372036854775807 - 1) FROM t;"); };
    const std::string failedLines = CaptureStandardError(failingQuery);
    ASSERT_NE(failedLines.find("Failed.\n"), std::string::npos);
    {
        ScopedEnv silenced("QUORVEL_FAILED_LINE", std::string("0"));
        EXPECT_EQ(CaptureStandardError(failingQuery), "");
        EXPECT_EQ(count, 0);
        EXPECT_STREQ(QuorvelLastError(), "CountRowsinDB: integer overflow");
        ScopedEnv log("QUORVEL_LOG", std::string("stderr"));
        EXPECT_EQ(CaptureStandardError(failingQuery), "CountRowsinDB: integer overflow\n");
    }
    for (const std::string setting : {"", "1", "00", "no"}) {
        SCOPED_TRACE(setting);
        ScopedEnv kept("QUORVEL_FAILED_LINE", setting);
        EXPECT_EQ(CaptureStandardError(failingQuery), failedLines);
    }
}

#if !defined(_WIN32)
// The log holds paths and SQLite's messages: a log file the library makes
// is the user's alone, whatever the host's umask.
TEST_F(LastErrorTest, ALogFileTheLibraryMakesIsPrivate)
{
    MakeThreeRowTable();
    const std::string file = temp / "private.log";
    ScopedEnv log("QUORVEL_LOG", file);
    const mode_t saved = umask(0);
    EXPECT_FALSE(UpdateValueinDB("INSERT INTO nowhere VALUES (1);"));
    umask(saved);
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadWhole(file), "UpdateValueinDB: no such table: nowhere\n");
}
#endif

// Sets or removes an environment variable in the process's own
// environment, the way a host sets it while it runs: on Windows with
// SetEnvironmentVariableW (as .NET and most hosts do), which leaves the C
// runtime's copy as it was.
void SetProcessEnvironment(const char* name, const std::optional<std::string>& value)
{
#if defined(_WIN32)
    const std::wstring wideName = std::filesystem::u8path(name).wstring();
    SetEnvironmentVariableW(wideName.c_str(), value ? std::filesystem::u8path(*value).wstring().c_str() : nullptr);
#else
    if (value) {
        setenv(name, value->c_str(), 1);
    } else {
        unsetenv(name);
    }
#endif
}

// The log file is the one named, whatever characters its path holds, and a
// setting made while the host runs counts from the next failed call.
TEST_F(LastErrorTest, TheLogIsTheFileNamedInAnyCharactersSetAtRunTime)
{
    MakeThreeRowTable();
    const std::string folder = temp / "Gr\xc3\xbc\xc3\x9f" "e \xd0\x96\xd1\x83\xd1\x80\xd0\xbd\xd0\xb0\xd0\xbb";
    ASSERT_TRUE(CreateFolderForTest(folder));
    const std::string name = "Gr\xc3\xbc\xc3\x9f" "e.log";
    SetProcessEnvironment("QUORVEL_LOG", folder + kPathSeparator + name);
    EXPECT_FALSE(UpdateValueinDB("INSERT INTO nowhere VALUES (1);"));
    SetProcessEnvironment("QUORVEL_LOG", std::nullopt);
    EXPECT_FALSE(UpdateValueinDB("INSERT INTO nowhere VALUES (2);"));
    EXPECT_EQ(ListFolder(folder), std::vector<std::string>{name});
    EXPECT_EQ(ReadWhole(folder + kPathSeparator + name), "UpdateValueinDB: no such table: nowhere\n");
}

// An empty folder (the user's folder could not be named, or the host gave
// an empty one) puts nothing at the root of the file system.
TEST_F(LastErrorTest, AnEmptyFolderMakesEveryDataCallFailAndWritesNothing)
{
    const std::string name = "quorvel-empty-folder-test.db";
    const std::string atRoot = kPathSeparator + name;
    std::remove(atRoot.c_str());
    platform.failLookup = true;
    ASSERT_TRUE(SetDBPath(name.c_str())) << "the name is stored";
    EXPECT_STREQ(QuorvelLastError(), "");
    EXPECT_FALSE(SetCustomPath(""));
    EXPECT_EQ(std::string(GetDBPath()), atRoot) << "a refused folder changes nothing";

    EXPECT_FALSE(CreateTableinDB("CREATE TABLE t(x);"));
    EXPECT_STREQ(QuorvelLastError(), "CreateTableinDB: no folder for the database file");
    EXPECT_FALSE(UpdateValueinDB("CREATE TABLE t(x);"));
    EXPECT_EQ(CountRowsinDB("SELECT 1;"), 0);
    EXPECT_STREQ(GetDATAfromDB("SELECT 'x';"), "");
    EXPECT_STREQ(QuorvelLastError(), "GetDATAfromDB: no folder for the database file");
    EXPECT_FALSE(Exists(atRoot));

    // A folder named next works as ever.
    ASSERT_TRUE(SetCustomPath(temp.path().c_str()));
    EXPECT_TRUE(CreateTableinDB("CREATE TABLE t(x);"));
    EXPECT_TRUE(Exists(temp / name));
}

#if !defined(_WIN32)
// A folder whose name begins with "file:" is a folder, not a URI, whatever
// SQLite's URI setting.
TEST_F(LastErrorTest, AFolderNamedLikeAUriIsAFolder)
{
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(temp.path().c_str()), 0);
    ASSERT_TRUE(CreateFolderForTest(temp / "file:abc"));
    ASSERT_TRUE(SetDBPath("app.db"));
    ASSERT_TRUE(SetCustomPath("file:abc"));
    EXPECT_EQ(std::string(GetDBPath()), "file:abc/app.db");
    EXPECT_TRUE(CreateTableinDB("CREATE TABLE t(x); INSERT INTO t VALUES (1);")) << QuorvelLastError();
    EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), 1);
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(ListFolder(temp / "file:abc"), std::vector<std::string>{"app.db"});
    EXPECT_EQ(PeekValue(temp / "file:abc/app.db", "SELECT count(*) FROM t;"), 1);
}
#endif

}  // namespace
}  // namespace quorvel::test
