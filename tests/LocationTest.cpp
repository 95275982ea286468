// Where the database file is: the default folder, a folder of the host's
// own, and the text GetDBPath reports.
#include "support/LibraryTest.h"

#if !defined(_WIN32)
#include "platform/posix/PosixPlatform.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif

namespace quorvel::test {
namespace {

using LocationTest = LibraryTest;

TEST_F(LocationTest, SetDBPathSelectsAndCreatesTheDefaultFolder)
{
    ASSERT_TRUE(SetDBPath("app.db"));
    const std::string folder = ExpectedDefaultFolder();
    EXPECT_EQ(std::string(GetDBPath()), folder + kPathSeparator + "app.db");
    EXPECT_TRUE(IsFolder(folder));

    // Existing folders are no failure; the result is the same.
    ASSERT_TRUE(SetDBPath("app.db"));
    EXPECT_EQ(std::string(GetDBPath()), folder + kPathSeparator + "app.db");
}

TEST_F(LocationTest, CustomFolderReplacesTheDefaultUntilTheNextSetDBPath)
{
    ASSERT_TRUE(SetDBPath("app.db"));
    const std::string defaultPath = GetDBPath();

    const std::string custom = temp / "not-created";
    ASSERT_TRUE(SetCustomPath(custom.c_str()));
    EXPECT_EQ(std::string(GetDBPath()), custom + kPathSeparator + "app.db");
    EXPECT_FALSE(Exists(custom)) << "the custom folder is neither tested nor created";

    ASSERT_TRUE(SetDBPath("app.db"));
    EXPECT_EQ(std::string(GetDBPath()), defaultPath);
}

TEST_F(LocationTest, PathIsJoinedAsItStands)
{
    const std::string sep = kPathSeparator;
    struct Case {
        const char* name;      // nullptr: SetDBPath not called
        const char* folder;    // nullptr: SetCustomPath not called
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, sep},
        {nullptr, "data", "data" + sep},
        {"app.db", "folder", "folder" + sep + "app.db"},
        {"caf\xc3\xa9.db", "d\xc3\xa9j\xc3\xa0", "d\xc3\xa9j\xc3\xa0" + sep + "caf\xc3\xa9.db"},
    };
    for (const Case& c : cases) {
        FreshDatabase fresh;
        if (c.name != nullptr) {
            ASSERT_TRUE(SetDBPath(c.name));
        }
        if (c.folder != nullptr) {
            ASSERT_TRUE(SetCustomPath(c.folder));
        }
        EXPECT_EQ(std::string(GetDBPath()), c.expected);
    }

    // A folder that already ends with the separator keeps it: two in a row.
    ASSERT_TRUE(SetDBPath("app.db"));
    ASSERT_TRUE(SetCustomPath(("folder" + sep).c_str()));
    EXPECT_EQ(std::string(GetDBPath()), "folder" + sep + sep + "app.db");
}

// An empty name would make the path the folder itself, which a create
// would then try to make a database file of.
TEST_F(LocationTest, AnEmptyNameIsRefusedAndChangesNothing)
{
    // (The Windows suite's user folder lasts from one run to the next.)
    const bool existed = IsFolder(ExpectedDefaultFolder());
    EXPECT_FALSE(SetDBPath(""));
    EXPECT_STREQ(QuorvelLastError(), "SetDBPath: the name is empty");
    EXPECT_EQ(std::string(GetDBPath()), kPathSeparator);
    EXPECT_EQ(IsFolder(ExpectedDefaultFolder()), existed) << "nothing is created for a name that is refused";

    ASSERT_TRUE(SetDBPath("app.db"));
    EXPECT_FALSE(SetDBPath(""));
    EXPECT_EQ(std::string(GetDBPath()), ExpectedDefaultFolder() + kPathSeparator + "app.db");
}

// A thread's own location: set, used by its data calls and GetDBPath, and
// dropped again; the default folder when no folder is given.
TEST_F(LocationTest, AThreadsOwnLocationIsUsedUntilItIsDropped)
{
    const std::string own = temp / "own";
    ASSERT_TRUE(CreateFolderForTest(own));
    ASSERT_TRUE(SetDBPath("process.db"));
    const std::string processPath = GetDBPath();

    ASSERT_TRUE(QuorvelSetThreadLocation(own.c_str(), "app.db"));
    EXPECT_EQ(std::string(GetDBPath()), own + kPathSeparator + "app.db");
    EXPECT_TRUE(CreateTableinDB("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    EXPECT_EQ(PeekValue(own + kPathSeparator + "app.db", "SELECT count(*) FROM t;"), 1);
    EXPECT_FALSE(Exists(processPath)) << "the process's file is not touched";

    // The process's setters leave the thread's own location alone.
    ASSERT_TRUE(SetDBPath("other.db"));
    ASSERT_TRUE(SetCustomPath(temp.path().c_str()));
    EXPECT_EQ(std::string(GetDBPath()), own + kPathSeparator + "app.db");

    ASSERT_TRUE(QuorvelSetThreadLocation(nullptr, "default.db"));
    EXPECT_EQ(std::string(GetDBPath()), ExpectedDefaultFolder() + kPathSeparator + "default.db");
    EXPECT_TRUE(IsFolder(ExpectedDefaultFolder()));

    ASSERT_TRUE(QuorvelSetThreadLocation(nullptr, nullptr));
    EXPECT_EQ(std::string(GetDBPath()), temp / "other.db") << "the process's location again";

    // No file work when a folder is given: a missing one fails at the call.
    const std::string missing = temp / "missing";
    ASSERT_TRUE(QuorvelSetThreadLocation(missing.c_str(), "app.db"));
    EXPECT_FALSE(IsFolder(missing));
    EXPECT_FALSE(CreateTableinDB("CREATE TABLE t(x);"));
    EXPECT_NE(std::string(QuorvelLastError()).find("cannot open " + missing), std::string::npos) << QuorvelLastError();
    ASSERT_TRUE(QuorvelSetThreadLocation(nullptr, nullptr));
}

TEST_F(LocationTest, BadInputForAThreadsLocationChangesNothing)
{
    const std::string own = temp.path();
    ASSERT_TRUE(QuorvelSetThreadLocation(own.c_str(), "kept.db"));
    const std::string kept = GetDBPath();
    struct Case {
        const char* folder;
        const char* name;
        const char* reason;
    };
    const Case cases[] = {
        {own.c_str(), "", "the name is empty"},
        {nullptr, "", "the name is empty"},
        {own.c_str(), "sub/app.db", "the name holds a separator: give the folder as the folder"},
#if defined(_WIN32)
        {own.c_str(), "sub\\app.db", "the name holds a separator: give the folder as the folder"},
#endif
        {"", "app.db", "the folder is empty"},
        {own.c_str(), nullptr, "no name (a null pointer) for the folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.folder ? c.folder : "<null>") + " / " + (c.name ? c.name : "<null>"));
        EXPECT_FALSE(QuorvelSetThreadLocation(c.folder, c.name));
        EXPECT_EQ(std::string(QuorvelLastError()), std::string("QuorvelSetThreadLocation: ") + c.reason);
        EXPECT_EQ(std::string(GetDBPath()), kept);
    }
    ASSERT_TRUE(QuorvelSetThreadLocation(nullptr, nullptr));
}

TEST_F(LocationTest, ReturnedPathKeepsItsTextUntilTheNextGetDBPath)
{
    ASSERT_TRUE(SetDBPath("app.db"));
    ASSERT_TRUE(SetCustomPath("first"));
    const char* first = GetDBPath();
    const std::string firstText = first;

    ASSERT_TRUE(SetCustomPath("second"));
    ASSERT_TRUE(SetDBPath("other.db"));
    EXPECT_EQ(std::string(first), firstText);

    EXPECT_NE(std::string(GetDBPath()), firstText);
}

TEST_F(LocationTest, ArgumentsAreCopied)
{
    std::string name = "app.db";
    std::string folder = "folder";
    ASSERT_TRUE(SetDBPath(name.c_str()));
    ASSERT_TRUE(SetCustomPath(folder.c_str()));
    name.assign("XXXXXX");
    folder.assign("YYYYYY");
    EXPECT_EQ(std::string(GetDBPath()), std::string("folder") + kPathSeparator + "app.db");
}

TEST_F(LocationTest, NullArgumentsChangeNothing)
{
    ASSERT_TRUE(SetDBPath("app.db"));
    ASSERT_TRUE(SetCustomPath("folder"));
    const std::string before = GetDBPath();

    EXPECT_FALSE(SetDBPath(nullptr));
    EXPECT_FALSE(SetCustomPath(nullptr));
    EXPECT_EQ(std::string(GetDBPath()), before);
}

TEST_F(LocationTest, FailedLookupLeavesAnEmptyFolderAndCreatesNothing)
{
    ASSERT_TRUE(SetCustomPath("custom"));
    platform.failLookup = true;

    EXPECT_TRUE(SetDBPath("app.db"));
    EXPECT_EQ(std::string(GetDBPath()), std::string(kPathSeparator) + "app.db");
    EXPECT_EQ(platform.foldersCreated, 0);
}

#if !defined(_WIN32)

std::string PasswordHome()
{
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_dir : "";
}

// The user's data folder on POSIX systems, for each way the environment can
// name it.  Only the lookup is asked where the answer lies outside the
// temporary folder, so that the test creates nothing in the real home.
TEST_F(LocationTest, PosixDataFolderFollowsTheEnvironment)
{
    const std::string xdg = temp / "xdg";
    const std::string home = temp / "home";
    struct Case {
        const char* what;
        std::optional<std::string> xdgDataHome;
        std::optional<std::string> homeValue;
        std::string expectedBase;
    };
    const Case cases[] = {
        {"absolute XDG_DATA_HOME", xdg, home, xdg},
        {"XDG_DATA_HOME with trailing slash", xdg + "/", home, xdg},
        {"relative XDG_DATA_HOME is ignored", std::string("relative/data"), home, home + "/.local/share"},
        {"empty XDG_DATA_HOME is ignored", std::string(""), home, home + "/.local/share"},
        {"no XDG_DATA_HOME", std::nullopt, home, home + "/.local/share"},
        {"empty HOME uses the password database", std::nullopt, std::string(""), PasswordHome() + "/.local/share"},
        {"no HOME uses the password database", std::nullopt, std::nullopt, PasswordHome() + "/.local/share"},
        {"relative HOME uses the password database", std::nullopt, std::string("rel"), PasswordHome() + "/.local/share"},
        {"relative HOME with an absolute XDG_DATA_HOME", xdg, std::string("rel"), xdg},
        {"HOME that is the root folder", std::nullopt, std::string("/"), "/.local/share"},
        {"HOME that is only separators", std::nullopt, std::string("///"), "/.local/share"},
        // Trailing separators go, but a folder that is only separators keeps one.
        {"XDG_DATA_HOME that is the root folder", std::string("//"), home, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv xdgSetting("XDG_DATA_HOME", c.xdgDataHome);
        ScopedEnv homeSetting("HOME", c.homeValue);
        EXPECT_EQ(posix::LocateUserDataFolder().value_or("<none>"), c.expectedBase);
        if (c.expectedBase.rfind(temp.path(), 0) != 0) {
            continue;
        }
        ASSERT_TRUE(SetDBPath("app.db"));
        const std::string folder = c.expectedBase + "/Orvane/Velto";
        EXPECT_EQ(std::string(GetDBPath()), folder + "/app.db");
        // Every folder the library made, parents included, is private.
        for (const std::string& made : {c.expectedBase, c.expectedBase + "/Orvane", folder}) {
            struct stat info {};
            ASSERT_EQ(stat(made.c_str(), &info), 0) << made;
            EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
        }
    }
}

// A user the password database does not know, with no HOME and no
// XDG_DATA_HOME (a service account in a bare container): there is no
// user's folder, so SetDBPath stores the name and leaves the folder empty,
// and data calls fail until the host names a folder.  Run in a child
// process whose real user id is such a user's (the library looks the real
// one up), which needs the superuser.
TEST_F(LocationTest, AUserWithNoHomeGetsNoDefaultFolder)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "taking another user's id needs the superuser";
    }
    constexpr uid_t kUnknownUser = 54321;
    ASSERT_EQ(getpwuid(kUnknownUser), nullptr) << "the password database knows user " << kUnknownUser;
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        int failures = 0;
        failures += setreuid(kUnknownUser, 0) == 0 ? 0 : 1;
        unsetenv("HOME");
        unsetenv("XDG_DATA_HOME");
        failures += SetDBPath("app.db") ? 0 : 1;
        failures += std::string(GetDBPath()) == "/app.db" ? 0 : 1;
        failures += CreateTableinDB("CREATE TABLE t(x);") ? 1 : 0;
        failures += std::string(QuorvelLastError()) == "CreateTableinDB: no folder for the database file" ? 0 : 1;
        failures += SetCustomPath(temp.path().c_str()) && CreateTableinDB("CREATE TABLE t(x);") ? 0 : 1;
        // exit, not _exit: the child's coverage counters are written at exit.
        std::exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks in the child";
    EXPECT_TRUE(Exists(temp / "app.db"));
}

#endif

}  // namespace
}  // namespace quorvel::test
