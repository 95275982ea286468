// The command-line host, run as a separate program.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>

#if !defined(_WIN32)
#include <sys/wait.h>

namespace quorvel::test {
namespace {

struct CliRun {
    int status;
    std::string out;
};

// Runs the host through the shell with the given arguments (already quoted)
// and XDG_DATA_HOME pointed into the temporary folder.  `out` holds what it
// wrote to standard output and standard error, or with `outputTo` its
// standard error alone, its output going to that file.
CliRun RunCli(const TempFolder& temp, const std::string& arguments, const std::string& input = "",
              const std::string& outputTo = "")
{
    const std::string inputFile = temp / "stdin.txt";
    WriteFile(inputFile, input);
    const std::string command = "XDG_DATA_HOME='" + temp / "data" + "' '" + QUORVEL_CLI_FILE + "' " + arguments +
                                " < '" + inputFile + "' 2>&1" + (outputTo.empty() ? "" : " > '" + outputTo + "'");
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

std::int64_t VisitsIn(const std::string& output)
{
    std::smatch match;
    return std::regex_search(output, match, std::regex("visits: +([0-9]+)")) ? std::stoll(match[1]) : -1;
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
    struct Case {
        std::string arguments;
        std::string input;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {folder + "path app.db", "", 0, temp / "app.db\n"},
        {"path app.db", "", 0, temp / "data/Orvane/Velto/app.db\n"},
        {folder + "update app.db 'CREATE TABLE t(x)'", "", 1, ""},  // no file yet
        {folder + "create app.db -", "CREATE TABLE t(x); INSERT INTO t VALUES (5);", 0, ""},
        {folder + "update app.db 'INSERT INTO t VALUES (6)'", "", 0, ""},
        {folder + "update app.db 'INSERT INTO nowhere VALUES (6)'", "", 1, ""},
        {folder + "count app.db 'SELECT sum(x) FROM t'", "", 0, "11\n"},
        {folder + "text app.db -", "SELECT group_concat(x) FROM t", 0, "5,6\n"},
        {folder + "datetime app.db \"SELECT '2026-12-22 08:00:00'\"", "", 0, "2026-12-22 08:00:00\n"},
        {folder + "create app.db 'CREATE TABLE t(x)'", "", 1, ""},  // exists already
    };
    for (const Case& c : cases) {
        const CliRun run = RunCli(temp, c.arguments, c.input);
        EXPECT_EQ(run.status, c.status) << c.arguments << "\n" << run.out;
        EXPECT_EQ(run.out, c.out) << c.arguments;
    }
}

// Output that is lost (a full disk) is a failure, whatever the call gave.
TEST(CliTest, OutputThatCannotBeWrittenExitsWithOne)
{
    TempFolder temp;
    const std::string folder = "--folder '" + temp.path() + "' ";
    ASSERT_EQ(RunCli(temp, folder + "create app.db 'CREATE TABLE t(x)'").status, 0);
    for (const std::string& arguments :
         {folder + "count app.db 'SELECT 1'", folder + "text app.db \"SELECT 'x'\"", folder + "path app.db",
          folder + "demo", std::string("--help")}) {
        const CliRun run = RunCli(temp, arguments, "", "/dev/full");
        EXPECT_EQ(run.status, 1) << arguments;
        EXPECT_EQ(run.out.rfind("quorvel: cannot write the result", 0), 0u) << arguments << "\n" << run.out;
    }
}

TEST(CliTest, UsageErrorsExitWithTwoAndShowTheUsage)
{
    TempFolder temp;
    for (const std::string arguments : {"", "frobnicate", "count app.db", "--folder", "demo extra"}) {
        const CliRun run = RunCli(temp, arguments);
        EXPECT_EQ(run.status, 2) << arguments;
        EXPECT_EQ(run.out.rfind("quorvel: ", 0), 0u) << run.out;
        EXPECT_NE(run.out.find("usage: quorvel"), std::string::npos) << run.out;
    }
    const CliRun help = RunCli(temp, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: quorvel", 0), 0u);
}

}  // namespace
}  // namespace quorvel::test
#endif
