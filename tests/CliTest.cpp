// The command-line host, run as a separate program.
#include "support/TestSupport.h"

#include "quorvel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <regex>

#include <sqlite3.h>

#if defined(_WIN32)
#include "support/ChildProcess.h"
#include "support/VersionResource.h"

#include <filesystem>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace quorvel::test {
namespace {

const std::string kVersionLine = std::string("quorvel ") + QUORVEL_VERSION;
// --version's second line: the SQLite the library runs, which is the one
// this suite links (the same shared library, or the same pinned source).
const std::string kSqliteLine = std::string("SQLite ") + sqlite3_libversion();

#if !defined(_WIN32)

struct CliRun {
    int status;
    std::string out;
};

// Runs the host through the shell with the given arguments (already quoted)
// and XDG_DATA_HOME pointed into the temporary folder.  `out` holds what it
// wrote to standard output and standard error, or with `outputTo` its
// standard error alone, its output going to that file.  Its standard input
// is `input`, or with `inputFrom` that shell redirection.
CliRun RunCli(const TempFolder& temp, const std::string& arguments, const std::string& input = "",
              const std::string& outputTo = "", const std::string& inputFrom = "")
{
    const std::string inputFile = temp / "stdin.txt";
    WriteFile(inputFile, input);
    const std::string command = "XDG_DATA_HOME='" + temp / "data" + "' '" + QUORVEL_CLI_FILE + "' " + arguments +
                                " " + (inputFrom.empty() ? "< '" + inputFile + "'" : inputFrom) + " 2>&1" +
                                (outputTo.empty() ? "" : " > '" + outputTo + "'");
    CliRun run{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    std::array<char, 4096> buffer{};
    size_t got = 0;
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        run.out.append(buffer.data(), got);
    }
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string ReadWholeFile(const std::string& path)
{
    std::string content;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        std::array<char, 4096> buffer{};
        size_t got = 0;
        while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
            content.append(buffer.data(), got);
        }
        std::fclose(file);
    }
    return content;
}

std::int64_t VisitsIn(const std::string& output)
{
    std::smatch match;
    return std::regex_search(output, match, std::regex("visits: +([0-9]+)")) ? std::stoll(match[1]) : -1;
}

// One run: its arguments (quoted for the shell), standard input, exit
// status and standard output (with standard error).
struct Case {
    std::string arguments;
    std::string input;
    int status;
    std::string out;
};

void ExpectRuns(const TempFolder& temp, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        const CliRun run = RunCli(temp, c.arguments, c.input);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.out;
        EXPECT_EQ(run.out, c.out) << c.arguments;
    }
}

TEST(CliTest, DemoRecordsAVisitEachTime)
{
    TempFolder temp;
    const CliRun first = RunCli(temp, "demo");
    ASSERT_EQ(first.status, 0) << first.out;
    EXPECT_NE(first.out.find(temp / "data/Orvane/Velto/demo.db"), std::string::npos) << first.out;
    EXPECT_TRUE(std::regex_search(first.out, std::regex("last visit: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}")))
        << first.out;

    const CliRun second = RunCli(temp, "demo");
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(VisitsIn(second.out), VisitsIn(first.out) + 1);
}

TEST(CliTest, CommandsMapToTheFunctionsAndTheirResults)
{
    TempFolder temp;
    const std::string folder = "--folder '" + temp.path() + "' ";
    ExpectRuns(temp, {
        {folder + "path app.db", "", 0, temp / "app.db\n"},
        {"path app.db", "", 0, temp / "data/Orvane/Velto/app.db\n"},
        {folder + "update app.db 'CREATE TABLE t(x)'", "", 1,  // no file yet
         "quorvel: UpdateValueinDB: cannot open " + temp / "app.db" + ": unable to open database file\n"},
        {folder + "create app.db -", "CREATE TABLE t(x); INSERT INTO t VALUES (5);", 0, ""},
        {folder + "update app.db 'INSERT INTO t VALUES (6)'", "", 0, ""},
        {folder + "update app.db 'INSERT INTO nowhere VALUES (6)'", "", 1,
         "quorvel: UpdateValueinDB: no such table: nowhere\n"},
        {folder + "count app.db 'SELECT sum(x) FROM t'", "", 0, "11\n"},
        {folder + "text app.db -", "SELECT group_concat(x) FROM t", 0, "5,6\n"},
        {folder + "datetime app.db \"SELECT '2026-12-22 08:00:00'\"", "", 0, "2026-12-22 08:00:00\n"},
        {folder + "create app.db 'CREATE TABLE t(x)'", "", 1,  // exists already
         "quorvel: CreateTableinDB: table t already exists\n"},
        // Values after the SQL are bound to its parameters, never spliced.
        {folder + "update app.db 'INSERT INTO t VALUES (?)' \"it's 7'); DROP TABLE t; --\"", "", 0, ""},
        {folder + "text app.db 'SELECT x FROM t WHERE rowid = ?' 3", "", 0, "it's 7'); DROP TABLE t; --\n"},
        {folder + "count app.db 'SELECT count(*) FROM t WHERE x > ?1 OR x = ?2' 5 6", "", 0, "1\n"},
        {folder + "update app.db 'INSERT INTO t VALUES (?)'", "", 1,  // nothing runs as NULL
         "quorvel: UpdateValueinDB: no value for parameter 1 (?)\n"},
        {folder + "count app.db 'SELECT ?' 1 2", "", 1,
         "quorvel: CountRowsinDB: a value for parameter 2, but the statement has 1 parameter\n"},
        {folder + "create app.db 'INSERT INTO t VALUES (?)' 8", "", 1,
         "quorvel: CreateTableinDB: a script takes no values (values were bound for this call)\n"},
        {"--version", "", 0, kVersionLine + "\n" + kSqliteLine + "\n"},
    });
}

// A VALUE is a text unless a prefix gives its type; "text:" keeps a text
// that begins with one.  A typed value that does not read is a usage
// error, and nothing runs.
TEST(CliTest, ValuesTakeTheTypeTheirPrefixGives)
{
    TempFolder temp;
    const std::string folder = "--folder '" + temp.path() + "' ";
    const std::string usage = "Try 'quorvel --help' for more information.\n";
    ASSERT_EQ(RunCli(temp, folder + "create app.db 'CREATE TABLE t(n, x)'").status, 0);
    const std::string typed = folder + "text app.db 'SELECT typeof(?1) || \" \" || quote(?1)' ";
    ExpectRuns(temp, {
        {typed + "5", "", 0, "text '5'\n"},
        {typed + "int:5", "", 0, "integer 5\n"},
        {typed + "int:-9223372036854775808", "", 0, "integer -9223372036854775808\n"},
        {typed + "int:+7", "", 0, "integer 7\n"},
        {typed + "real:2.5", "", 0, "real 2.5\n"},
        {typed + "real:-1e-3", "", 0, "real -0.001\n"},
        {typed + "null:", "", 0, "null NULL\n"},
        {typed + "blob:00fF41", "", 0, "blob X'00FF41'\n"},
        {typed + "blob:", "", 0, "blob X''\n"},
        {typed + "text:int:5", "", 0, "text 'int:5'\n"},
        {typed + "text:", "", 0, "text ''\n"},
        {typed + "integer:5", "", 0, "text 'integer:5'\n"},
        {typed + "INT:5", "", 0, "text 'INT:5'\n"},
        // Each one bound to its own parameter, and matched as its type.
        {folder + "update app.db 'INSERT INTO t VALUES (?, ?)' int:1 blob:0102", "", 0, ""},
        {folder + "count app.db 'SELECT count(*) FROM t WHERE n = ? AND x = ?' int:1 blob:0102", "", 0, "1\n"},
        {folder + "count app.db 'SELECT count(*) FROM t WHERE n = ?' 1", "", 0, "0\n"},
        {typed + "int:", "", 2, "quorvel: value 1 'int:': int: takes a decimal integer of 64 bits (text:int: is the text)\n" + usage},
        {typed + "int:5x", "", 2, "quorvel: value 1 'int:5x': int: takes a decimal integer of 64 bits (text:int:5x is the text)\n" + usage},
        {typed + "int:9223372036854775808", "", 2, "quorvel: value 1 'int:9223372036854775808': int: takes a decimal integer of 64 bits (text:int:9223372036854775808 is the text)\n" + usage},
        {typed + "'int: 5'", "", 2, "quorvel: value 1 'int: 5': int: takes a decimal integer of 64 bits (text:int: 5 is the text)\n" + usage},
        {typed + "real:x", "", 2, "quorvel: value 1 'real:x': real: takes a finite number such as 2.5 or 1e-3 (text:real:x is the text)\n" + usage},
        {typed + "real:inf", "", 2, "quorvel: value 1 'real:inf': real: takes a finite number such as 2.5 or 1e-3 (text:real:inf is the text)\n" + usage},
        {typed + "real:1e999", "", 2, "quorvel: value 1 'real:1e999': real: takes a finite number such as 2.5 or 1e-3 (text:real:1e999 is the text)\n" + usage},
        {typed + "null:0", "", 2, "quorvel: value 1 'null:0': null: takes nothing after the colon (text:null:0 is the text)\n" + usage},
        {typed + "blob:abc", "", 2, "quorvel: value 1 'blob:abc': blob: takes an even number of hex digits (text:blob:abc is the text)\n" + usage},
        {typed + "blob:zz", "", 2, "quorvel: value 1 'blob:zz': blob: takes an even number of hex digits (text:blob:zz is the text)\n" + usage},
        // A bad second value: the first is not bound for anything, nothing runs.
        {folder + "update app.db 'INSERT INTO t VALUES (?, ?)' int:2 int:x", "", 2,
         "quorvel: value 2 'int:x': int: takes a decimal integer of 64 bits (text:int:x is the text)\n" + usage},
        {folder + "count app.db 'SELECT count(*) FROM t'", "", 0, "1\n"},
    });
}

// --folder=DIR and --folder DIR anywhere before "--"; after it every word
// is a command or an argument, even one that begins with "-".
TEST(CliTest, OptionsAreReadTheGnuWay)
{
    TempFolder temp;
    const std::string dir = "'" + temp.path() + "'";
    ExpectRuns(temp, {
        {"--folder=" + dir + " path app.db", "", 0, temp / "app.db\n"},
        {"path app.db --folder=" + dir, "", 0, temp / "app.db\n"},
        {"path --folder " + dir + " app.db", "", 0, temp / "app.db\n"},
        {"--folder= path app.db", "", 1, "quorvel: SetCustomPath: the folder is empty\n"},
        {"--folder=" + dir + " -- path --help", "", 0, temp / "--help\n"},
        {"--folder=" + dir + " -- create -x.db 'CREATE TABLE t(x); INSERT INTO t VALUES (1);'", "", 0, ""},
        {"--folder=" + dir + " count -- -x.db 'SELECT count(*) FROM t'", "", 0, "1\n"},
        {"path app.db --version", "", 0, kVersionLine + "\n" + kSqliteLine + "\n"},
    });
    EXPECT_TRUE(Exists(temp / "-x.db"));
}

// Every call that fails exits with 1 and says why on standard error, with
// nothing on standard output; a query whose 0 or empty text is its real
// answer exits with 0.
TEST(CliTest, EveryFailedCallExitsWithOneAndItsReason)
{
    TempFolder temp;
    const std::string folder = "--folder '" + temp.path() + "' ";
    ASSERT_EQ(RunCli(temp, folder + "create app.db 'CREATE TABLE t(x)'").status, 0);
    WriteFile(temp / "noise.db", std::string(4096, '\x5a'));
    ASSERT_TRUE(CreateFolderForTest(temp / "folder.db"));
    struct Failure {
        std::string arguments;
        std::string reason;  // what standard error must hold
        std::string input = {};  // for SQL given as -
    };
    const std::string secondStatement = ": the text holds more than one statement (the second at byte ";
    const Failure failures[] = {
        {"count app.db 'SELECT count(*) FROM nosuch'", "CountRowsinDB: no such table: nosuch"},
        {"text app.db 'SELEC 1'", "GetDATAfromDB: near \"SELEC\": syntax error"},
        {"datetime app.db 'SELECT x FROM nosuch'", "GetDateTimeOfDB: no such table: nosuch"},
        {"count noise.db 'SELECT count(*) FROM t'", "CountRowsinDB: file is not a database"},
        {"count folder.db 'SELECT count(*) FROM t'", "CountRowsinDB: cannot open " + temp / "folder.db"},
        {"update app.db 'INSERT INTO t VALUES (abs(-9223372036854775808))'", "UpdateValueinDB: integer overflow"},
        // A second statement is refused, nothing runs: the count below finds no row.
        {"update app.db -", "UpdateValueinDB" + secondStatement + "26): CreateTableinDB runs scripts",
         "INSERT INTO t VALUES (1);\nINSERT INTO t VALUES (2);\n"},
        {"count app.db 'SELECT count(*) FROM t; DELETE FROM t'", "CountRowsinDB" + secondStatement + "24)"},
        {"text app.db 'SELECT 1; SELECT 2'", "GetDATAfromDB" + secondStatement + "10)"},
    };
    for (const Failure& f : failures) {
        const std::string output = temp / "out.txt";
        const CliRun run = RunCli(temp, folder + f.arguments, f.input, output);
        EXPECT_EQ(run.status, 1) << f.arguments << "\n" << run.out;
        EXPECT_EQ(run.out.rfind("quorvel: " + f.reason, 0), 0u) << f.arguments << "\n" << run.out;
        EXPECT_EQ(ReadWholeFile(output), "") << f.arguments;
    }
    ExpectRuns(temp, {
        {folder + "count app.db 'SELECT count(*) FROM t'", "", 0, "0\n"},
        {folder + "text app.db 'SELECT x FROM t'", "", 0, "\n"},
    });
}

// A query on a missing file, SQL that cannot be read whole: a message on
// standard error, nothing on standard output, exit status 1, and no call.
TEST(CliTest, QueriesWithoutAFileAndUnreadableSqlFail)
{
    TempFolder temp;
    const std::string folder = "--folder '" + temp.path() + "' ";
    ASSERT_EQ(RunCli(temp, folder + "create app.db 'CREATE TABLE t(x)'").status, 0);
    const std::string nul("SELECT 1;\0SELECT 2;", 19);
    struct Failure {
        std::string arguments;
        std::string input;
        std::string inputFrom;
        std::string message;
    };
    const Failure failures[] = {
        {folder + "count missing.db 'SELECT 1'", "", "", "no database file at " + temp / "missing.db"},
        {folder + "text missing.db \"SELECT 'x'\"", "", "", "no database file at " + temp / "missing.db"},
        {folder + "datetime missing.db \"SELECT 'x'\"", "", "", "no database file at " + temp / "missing.db"},
        {"--folder '" + temp / "nowhere" + "' count app.db 'SELECT 1'", "", "",
         "no database file at " + temp / "nowhere/app.db"},
        {folder + "count app.db -", nul, "", "the SQL from standard input holds a NUL byte (at byte 9)"},
        {folder + "create app.db -", std::string("CREATE TABLE u(x);\0CREATE TABLE v(x);", 37), "",
         "the SQL from standard input holds a NUL byte (at byte 18)"},
        {folder + "count app.db -", "", "< '" + temp.path() + "'",
         std::string("cannot read the SQL from standard input: ") + std::strerror(EISDIR)},
        {folder + "create app.db -", "", "<&-",
         std::string("cannot read the SQL from standard input: ") + std::strerror(EBADF)},
    };
    for (const Failure& f : failures) {
        const std::string output = temp / "out.txt";
        const CliRun run = RunCli(temp, f.arguments, f.input, output, f.inputFrom);
        EXPECT_EQ(run.status, 1) << f.arguments << "\n" << run.out;
        EXPECT_EQ(run.out, "quorvel: " + f.message + "\n") << f.arguments;
        EXPECT_EQ(ReadWholeFile(output), "") << f.arguments;
    }
    EXPECT_FALSE(Exists(temp / "missing.db"));
    EXPECT_EQ(PeekValue(temp / "app.db", "SELECT count(*) FROM sqlite_master"), 1)
        << "no part of SQL with a NUL ran";
}

// Output that is lost (a full disk) is a failure, whatever the call gave.
TEST(CliTest, OutputThatCannotBeWrittenExitsWithOne)
{
    TempFolder temp;
    const std::string folder = "--folder '" + temp.path() + "' ";
    ASSERT_EQ(RunCli(temp, folder + "create app.db 'CREATE TABLE t(x)'").status, 0);
    for (const std::string& arguments :
         {folder + "count app.db 'SELECT 1'", folder + "text app.db \"SELECT 'x'\"", folder + "path app.db",
          folder + "demo", std::string("--help"), std::string("--version")}) {
        const CliRun run = RunCli(temp, arguments, "", "/dev/full");
        EXPECT_EQ(run.status, 1) << arguments;
        EXPECT_EQ(run.out, std::string("quorvel: cannot write the result: ") + std::strerror(ENOSPC) + "\n")
            << arguments;
    }
}

// Runs the host with its standard output on a pipe whose reading end is
// already closed, and SIGPIPE at its default action, as a shell pipeline
// whose reader has gone leaves it.  Returns the wait status; `errors` gets
// what it wrote to standard error.
int RunIntoClosedPipe(const TempFolder& temp, const std::vector<std::string>& arguments, std::string& errors)
{
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return -1;
    }
    close(pipeEnds[0]);
    const std::string errorFile = temp / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> words{QUORVEL_CLI_FILE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, QUORVEL_CLI_FILE, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pipeEnds[1]);
    int status = -1;
    if (spawned != 0 || waitpid(child, &status, 0) != child) {
        return -1;
    }
    errors = ReadWholeFile(errorFile);
    return status;
}

// A reader that went away before the result came (`quorvel ... | head -0`)
// is a lost output too: a message and exit status 1, not a silent death by
// SIGPIPE.
TEST(CliTest, AClosedOutputPipeExitsWithOneAndSaysSo)
{
    TempFolder temp;
    ASSERT_EQ(RunCli(temp, "--folder '" + temp.path() + "' create app.db 'CREATE TABLE t(x)'").status, 0);
    const std::vector<std::vector<std::string>> runs = {
        {"--folder", temp.path(), "count", "app.db", "SELECT 1"},
        {"--folder", temp.path(), "text", "app.db", "SELECT 'x'"},
        {"--folder", temp.path(), "demo"},
        {"--help"},
        {"--version"},
    };
    for (const std::vector<std::string>& arguments : runs) {
        std::string errors;
        const int status = RunIntoClosedPipe(temp, arguments, errors);
        ASSERT_NE(status, -1);
        EXPECT_FALSE(WIFSIGNALED(status)) << arguments.back() << ": ended by signal " << WTERMSIG(status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << arguments.back();
        EXPECT_EQ(errors, std::string("quorvel: cannot write the result: ") + std::strerror(EPIPE) + "\n")
            << arguments.back();
    }
}

// A usage error is one line that says what is wrong and a hint, not the
// whole help; the help itself is for --help.
TEST(CliTest, UsageErrorsExitWithTwoAndOneLineWithAHint)
{
    TempFolder temp;
    const std::string hint = "Try 'quorvel --help' for more information.\n";
    struct Usage {
        std::string arguments;
        std::string message;
        std::optional<std::string> environmentLimit;  // QUORVEL_BUSY_TIMEOUT
    };
    const Usage usages[] = {
        {"", "no command given", std::nullopt},
        {"--", "no command given", std::nullopt},
        {"frobnicate", "unknown command 'frobnicate'", std::nullopt},
        {"count app.db", "count takes NAME and SQL, then the values of its parameters", std::nullopt},
        {"demo extra", "demo takes no arguments", std::nullopt},
        {"path", "path takes NAME", std::nullopt},
        {"--folder", "--folder needs DIR", std::nullopt},
        {"--bogus path app.db", "unknown option '--bogus' (put -- before a NAME or SQL that begins with -)",
         std::nullopt},
        {"path -x.db", "unknown option '-x.db' (put -- before a NAME or SQL that begins with -)", std::nullopt},
        {"--busy-timeout", "--busy-timeout needs MS", std::nullopt},
        {"path app.db --busy-timeout=", "--busy-timeout needs a number of milliseconds, not ''", std::nullopt},
        {"--busy-timeout -5 path app.db", "--busy-timeout needs a number of milliseconds, not '-5'", std::nullopt},
        {"--busy-timeout=1.5 path app.db", "--busy-timeout needs a number of milliseconds, not '1.5'",
         std::nullopt},
        {"--busy-timeout 9223372036854775808 path app.db",
         "--busy-timeout needs a number of milliseconds, not '9223372036854775808'", std::nullopt},
        {"path app.db", "QUORVEL_BUSY_TIMEOUT needs a number of milliseconds, not '2s'", "2s"},
    };
    for (const Usage& u : usages) {
        const ScopedEnv limit("QUORVEL_BUSY_TIMEOUT", u.environmentLimit);
        const CliRun run = RunCli(temp, u.arguments);
        EXPECT_EQ(run.status, 2) << u.arguments;
        EXPECT_EQ(run.out, "quorvel: " + u.message + "\n" + hint) << u.arguments;
    }
    for (const std::string arguments : {"--help", "-h", "path app.db --help"}) {
        const CliRun help = RunCli(temp, arguments);
        EXPECT_EQ(help.status, 0) << arguments;
        EXPECT_EQ(help.out.rfind("usage: quorvel", 0), 0u) << arguments;
        EXPECT_NE(help.out.find("--busy-timeout MS"), std::string::npos) << arguments;
    }
    // A limit that is read is a limit in force, and takes no usage error.
    const ScopedEnv limit("QUORVEL_BUSY_TIMEOUT", "9223372036854775807");
    ExpectRuns(temp, {{"--folder '" + temp.path() + "' --busy-timeout=0 path app.db", "", 0, temp / "app.db\n"},
                      {"--folder '" + temp.path() + "' path app.db", "", 0, temp / "app.db\n"}});
}

// While another connection holds the file under a write lock, a call with a
// wait limit gives up at the limit: exit status 3 and the library's reason,
// nothing on standard output, nothing changed.  The option wins over the
// environment.
TEST(CliTest, ABusyFileEndsTheWaitAtTheLimitWithStatusThree)
{
    TempFolder temp;
    const std::string folder = "--folder '" + temp.path() + "' ";
    const std::string database = temp / "app.db";
    ASSERT_EQ(RunCli(temp, folder + "create app.db 'CREATE TABLE t(x); INSERT INTO t VALUES (1);'").status, 0);

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (2);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    struct Busy {
        std::string arguments;
        std::optional<std::string> environmentLimit;
        std::string reason;
    };
    const Busy cases[] = {
        {"--busy-timeout 200 count app.db 'SELECT count(*) FROM t'", std::nullopt,
         "CountRowsinDB: database is busy: waited 200 ms"},
        {"text app.db 'SELECT x FROM t' --busy-timeout=200", std::nullopt,
         "GetDATAfromDB: database is busy: waited 200 ms"},
        {"--busy-timeout 200 update app.db 'INSERT INTO t VALUES (?)' 3", std::nullopt,
         "UpdateValueinDB: database is busy: waited 200 ms"},
        {"--busy-timeout 200 create app.db 'INSERT INTO t VALUES (4)'", std::nullopt,
         "CreateTableinDB: database is busy: waited 200 ms"},
        {"update app.db 'INSERT INTO t VALUES (5)'", "200", "UpdateValueinDB: database is busy: waited 200 ms"},
        {"--busy-timeout 300 count app.db 'SELECT count(*) FROM t'", "100",
         "CountRowsinDB: database is busy: waited 300 ms"},
    };
    for (const Busy& b : cases) {
        const ScopedEnv limit("QUORVEL_BUSY_TIMEOUT", b.environmentLimit);
        const std::string output = temp / "out.txt";
        const CliRun run = RunCli(temp, folder + b.arguments, "", output);
        EXPECT_EQ(run.status, 3) << b.arguments << "\n" << run.out;
        EXPECT_EQ(run.out, "quorvel: " + b.reason + "\n") << b.arguments;
        EXPECT_EQ(ReadWholeFile(output), "") << b.arguments;
        EXPECT_EQ(sqlite3_get_autocommit(holder), 0) << "the lock was held throughout";
    }
    ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    EXPECT_EQ(PeekValue(database, "SELECT group_concat(x) FROM t"), 1) << "no change was made";
    ExpectRuns(temp, {{folder + "--busy-timeout 200 count app.db 'SELECT count(*) FROM t'", "", 0, "1\n"}});
}

#else  // Windows

struct CliRun {
    int status;
    std::string out;  // standard output only
};

std::filesystem::path CliPath()
{
    return std::filesystem::path(SelfPath()).parent_path() / "quorvel.exe";
}

CliRun RunCli(const std::vector<std::string>& arguments, const std::string& input = "")
{
    const std::string cli = CliPath().u8string();
    ChildProcess child(cli, arguments);
    child.Write(input);
    child.CloseInput();
    const int status = child.Wait();
    return {status, child.Output()};
}

// What differs on Windows: "/?" asks for the help, the missing-file check
// and standard input in binary mode (the C runtime's text mode would end
// the SQL at a Ctrl-Z).
TEST(CliTest, HelpMissingFilesAndStandardInputOnWindows)
{
    TempFolder temp;
    ASSERT_EQ(RunCli({"--folder", temp.path(), "create", "app.db", "CREATE TABLE t(x)"}).status, 0);
    const CliRun help = RunCli({"/?"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: quorvel", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--folder"), std::string::npos) << help.out;

    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{"--version"}, "", 0, kVersionLine + "\r\n" + kSqliteLine + "\r\n"},
        {{"--folder", temp.path(), "text", "app.db", "SELECT typeof(?1) || ?1", "int:5"}, "", 0, "integer5\r\n"},
        {{"--folder=" + temp.path(), "path", "app.db"}, "", 0, temp / "app.db\r\n"},
        {{"--folder", temp.path(), "count", "missing.db", "SELECT 1"}, "", 1, ""},
        {{"--folder", temp.path(), "text", "missing.db", "SELECT 'x'"}, "", 1, ""},
        // A device is no database: the call fails, and says so on standard
        // error, with nothing on standard output.
        {{"--folder", temp.path(), "count", "con.db", "SELECT 1"}, "", 1, ""},
        {{"--folder", temp.path(), "count", "NUL", "SELECT 1"}, "", 1, ""},
        {{"--folder", temp.path(), "count", "app.db", "SELECT x FROM nosuch"}, "", 1, ""},
        {{"--folder", temp.path(), "count", "app.db", "-"}, std::string("SELECT 1;\0SELECT 2;", 19), 1, ""},
        {{"--folder", temp.path(), "text", "app.db", "-"}, "SELECT 'a\x1a' || 'b';\r\n", 0, "a\x1a" "b\r\n"},
        {{"--folder", temp.path(), "--", "path", "/?"}, "", 0, temp.path() + "\\/?\r\n"},
    };
    for (const Case& c : cases) {
        const CliRun run = RunCli(c.arguments, c.input);
        EXPECT_EQ(run.status, c.status) << c.arguments.back();
        EXPECT_EQ(run.out, c.out) << c.arguments.back();
    }
    EXPECT_FALSE(Exists(temp / "missing.db"));
}

// quorvel.exe carries the project's version, as Quorvel.dll does.
TEST(CliTest, TheCommandCarriesTheProjectVersion)
{
    ExpectProjectVersionResource(CliPath().wstring());
}

#endif

}  // namespace
}  // namespace quorvel::test
