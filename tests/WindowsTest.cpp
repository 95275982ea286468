// What only the Windows DLL has: ordinals, resources, the roaming
// application-data folder and its UTF-8 form.
#if defined(_WIN32)

#include "support/ChildProcess.h"
#include "support/LibraryTest.h"
#include "support/VersionResource.h"

#include <sqlite3.h>

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

std::wstring ModulePath(HMODULE module)
{
    wchar_t buffer[MAX_PATH] = {};
    GetModuleFileNameW(module, buffer, MAX_PATH);
    return buffer;
}

TEST(WindowsDllTest, EveryOrdinalIsTheFunctionOfItsName)
{
    HMODULE dll = LoadLibraryA(QUORVEL_LIBRARY_FILE);
    ASSERT_NE(dll, nullptr);
    // The ordinals a host that imports by ordinal relies on: fixed for ever,
    // a new function taking the next one.
    const char* names[] = {"SetDBPath",        "UpdateValueinDB",    "CreateTableinDB",      "CountRowsinDB",
                           "GetDateTimeOfDB",  "GetDBPath",          "GetDATAfromDB",        "SetCustomPath",
                           "QuorvelLastError", "QuorvelBindText",    "QuorvelBindInteger",   "QuorvelBindReal",
                           "QuorvelBindNull",  "QuorvelClearBindings", "QuorvelSetBusyTimeout", "QuorvelInterrupt",
                           "QuorvelSetThreadLocation", "QuorvelBindBlob", "QuorvelSetKeepOpen", "QuorvelChanges",
                           "QuorvelLastInsertRowid"};
    constexpr WORD kLast = sizeof names / sizeof names[0];
    for (WORD ordinal = 1; ordinal <= kLast; ++ordinal) {
        FARPROC byName = GetProcAddress(dll, names[ordinal - 1]);
        FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
        EXPECT_NE(byName, nullptr) << names[ordinal - 1];
        EXPECT_EQ(byName, byOrdinal) << "ordinal " << ordinal;
    }
    EXPECT_EQ(GetProcAddress(dll, MAKEINTRESOURCEA(kLast + 1)), nullptr);
    FreeLibrary(dll);
}

TEST(WindowsDllTest, VersionResourceReadsTheProjectVersion)
{
    HMODULE dll = LoadLibraryA(QUORVEL_LIBRARY_FILE);
    ASSERT_NE(dll, nullptr);
    const std::wstring path = ModulePath(dll);
    FreeLibrary(dll);

    ExpectProjectVersionResource(path);
}

TEST(WindowsDllTest, ManifestAsksForTheInvokersLevelAndDpiAwareness)
{
    HMODULE dll = LoadLibraryA(QUORVEL_LIBRARY_FILE);
    ASSERT_NE(dll, nullptr);
    HRSRC resource = FindResourceW(dll, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24));
    ASSERT_NE(resource, nullptr) << "no RT_MANIFEST resource 2";
    HGLOBAL loaded = LoadResource(dll, resource);
    const std::string manifest(static_cast<const char*>(LockResource(loaded)), SizeofResource(dll, resource));
    FreeLibrary(dll);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find(">true</dpiAware>"), std::string::npos) << manifest;
}

class RoamingFolderTest : public LibraryTest {
protected:
    static constexpr const wchar_t* kShellFolders =
        L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

    // Points the user's roaming folder elsewhere for the test's length.
    void RedirectAppData(const std::wstring& folder)
    {
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, KEY_READ | KEY_WRITE, &key_), ERROR_SUCCESS);
        wchar_t saved[1024] = {};
        DWORD size = sizeof(saved);
        DWORD type = 0;
        if (RegQueryValueExW(key_, L"AppData", nullptr, &type, reinterpret_cast<BYTE*>(saved), &size) ==
            ERROR_SUCCESS) {
            saved_ = std::wstring(saved);
            savedType_ = type;
        }
        const DWORD bytes = static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t));
        ASSERT_EQ(RegSetValueExW(key_, L"AppData", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                                 bytes),
                  ERROR_SUCCESS);
    }

    void TearDown() override
    {
        if (key_ == nullptr) {
            return;
        }
        if (saved_) {
            RegSetValueExW(key_, L"AppData", 0, savedType_, reinterpret_cast<const BYTE*>(saved_->c_str()),
                           static_cast<DWORD>((saved_->size() + 1) * sizeof(wchar_t)));
        } else {
            RegDeleteValueW(key_, L"AppData");
        }
        RegCloseKey(key_);
    }

    HKEY key_ = nullptr;
    std::optional<std::wstring> saved_;
    DWORD savedType_ = REG_EXPAND_SZ;
};

TEST_F(RoamingFolderTest, DefaultFolderLiesUnderTheRoamingFolderWithBackslashes)
{
    wchar_t roaming[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, roaming), S_OK);
    ASSERT_TRUE(SetDBPath("app.db"));
    const std::string expected = fs::path(roaming).u8string() + "\\Orvane\\Velto";
    EXPECT_EQ(std::string(GetDBPath()), expected + "\\app.db");
    EXPECT_TRUE(fs::is_directory(fs::path(roaming) / L"Orvane" / L"Velto"));
}

// A profile folder with characters beyond ASCII: the path comes back as
// UTF-8, and SQLite, which reads it as UTF-8, opens the database there.
TEST_F(RoamingFolderTest, RoamingFolderBeyondAsciiGivesAUtf8PathThatOpens)
{
    const fs::path roaming = fs::u8path(temp.path()) / L"Donn\u00e9es \u0416 \U0001F600";
    RedirectAppData(roaming.wstring());

    ASSERT_TRUE(SetDBPath("app.db"));
    const std::string utf8Folder = roaming.u8string();
    EXPECT_EQ(std::string(GetDBPath()), utf8Folder + "\\Orvane\\Velto\\app.db");
    ASSERT_TRUE(CreateTableinDB("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    EXPECT_TRUE(fs::exists(roaming / L"Orvane" / L"Velto" / L"app.db"));
    EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), 1);
}

// A roaming folder the shell cannot create: the lookup fails and the
// folder becomes empty.
TEST_F(RoamingFolderTest, FailingShellLookupGivesAnEmptyFolder)
{
    RedirectAppData(L"\\\\?\\Q:\\no\\such\\drive");
    wchar_t probe[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, 0x801A, nullptr, SHGFP_TYPE_CURRENT, probe) == S_OK) {
        GTEST_SKIP() << "this shell creates the folder anyway";
    }
    ASSERT_TRUE(SetCustomPath("custom"));
    ASSERT_TRUE(SetDBPath("app.db"));
    EXPECT_STREQ(GetDBPath(), "\\app.db");
}

// sqlite3.dll carries the amalgamation's own version resource, naming the
// SQLite it is, and the file's own name.
TEST(WindowsDllTest, SqliteDllCarriesItsVersion)
{
    HMODULE dll = GetModuleHandleW(L"sqlite3.dll");
    ASSERT_NE(dll, nullptr) << "the suite links sqlite3.dll";
    const std::wstring path = ModulePath(dll);
    DWORD unused = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &unused);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    wchar_t* text = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904b0\\ProductVersion",
                               reinterpret_cast<void**>(&text), &length));
    const std::string version(sqlite3_libversion());
    EXPECT_EQ(std::wstring(text), std::wstring(version.begin(), version.end()));
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904b0\\OriginalFilename",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_EQ(std::wstring(text), L"sqlite3.dll");
}

using DeviceNameTest = LibraryTest;

// Names Windows reads as devices: the data calls fail at once, as for a
// file that cannot be opened (reading such a "file" can block for ever),
// while SetDBPath stores the name as given.
TEST_F(DeviceNameTest, DataCallsOnADeviceNameFailAtOnce)
{
    for (const char* name : {"aux.db", "CON", "nul.txt", "Prn", "com1.db", "COM9", "com0.db", "lpt1", "LPT9.data.db",
                             "LPT0", "aux .db", "CONIN$", "conout$.db", "clock$", "CLOCK$.db"}) {
        ASSERT_TRUE(SetDBPath(name)) << name;
        ASSERT_TRUE(SetCustomPath(temp.path().c_str()));
        EXPECT_EQ(std::string(GetDBPath()), temp.path() + "\\" + name);
        EXPECT_FALSE(CreateTableinDB("CREATE TABLE t(x);")) << name;
        EXPECT_FALSE(UpdateValueinDB("CREATE TABLE t(x);")) << name;
        EXPECT_EQ(CountRowsinDB("SELECT 1;"), 0) << name;
        EXPECT_STREQ(GetDateTimeOfDB("SELECT 'x';"), "") << name;
        EXPECT_STREQ(GetDATAfromDB("SELECT 'x';"), "") << name;
    }
    EXPECT_EQ(ListFolder(temp.path()), std::vector<std::string>{}) << "nothing was created";
    // Names that only look like one are ordinary files.
    // (U+2074, a superscript 4, is no device's digit.)
    for (const char* name : {"console.db", "auxiliary.db", "com10.db", "com\xe2\x81\xb4.db", "nul_.db", "my.aux",
                             "clock.db"}) {
        ASSERT_TRUE(SetDBPath(name));
        ASSERT_TRUE(SetCustomPath(temp.path().c_str()));
        EXPECT_TRUE(CreateTableinDB("CREATE TABLE t(x); INSERT INTO t VALUES (1);")) << name;
        EXPECT_EQ(CountRowsinDB("SELECT count(*) FROM t;"), 1) << name;
    }
}

// Names Windows would read as another file than the one named: a device
// name with a superscript digit, a stream of another file, a name or a
// folder whose trailing dots or spaces the system drops, a path in the
// device namespace.  Each data call fails at once with the reason, and
// nothing is created, whichever function set the location.
TEST_F(DeviceNameTest, NamesThatWouldOpenAnotherFileAreRefused)
{
    struct Case {
        std::string folder;
        std::string name;
        std::string reason;
    };
    const std::string deviceFolder = "\\\\.\\" + temp.path();
    const Case cases[] = {
        {temp.path(), "COM\xc2\xb9", "device name"},       // COM¹
        {temp.path(), "lpt\xc2\xb2", "device name"},       // lpt²
        {temp.path(), "COM\xc2\xb3.db", "device name"},    // COM³.db
        {temp.path(), "app.db:hidden", "alternate data stream"},
        {temp.path(), "app.db.", "ends with a dot or a space"},
        {temp.path(), "app.db  ", "ends with a dot or a space"},
        {temp.path() + "\\sub:stream", "app.db", "alternate data stream"},
        {deviceFolder, "app.db", "device namespace"},
        {temp.path() + "\\dotted.", "app.db", "a folder of the path ends with a dot or a space"},
        {temp.path() + "\\spaced \\inner", "app.db", "a folder of the path ends with a dot or a space"},
    };
    ASSERT_TRUE(CreateFolderForTest(temp / "plain"));
    for (const Case& c : cases) {
        ASSERT_TRUE(SetDBPath(c.name.c_str()));
        ASSERT_TRUE(SetCustomPath(c.folder.c_str()));
        EXPECT_EQ(std::string(GetDBPath()), c.folder + "\\" + c.name) << "reported as given";
        EXPECT_FALSE(CreateTableinDB("CREATE TABLE t(x);")) << c.name;
        EXPECT_NE(std::string(QuorvelLastError()).find(c.reason), std::string::npos) << QuorvelLastError();
        EXPECT_FALSE(UpdateValueinDB("CREATE TABLE t(x);")) << c.name;
        EXPECT_EQ(CountRowsinDB("SELECT 1;"), 0) << c.name;
        // A thread's own location refuses it at once.
        bool set = true;
        std::string reason;
        std::thread([&] {
            set = QuorvelSetThreadLocation(c.folder.c_str(), c.name.c_str());
            reason = QuorvelLastError();
        }).join();
        EXPECT_FALSE(set) << c.name;
        EXPECT_EQ(reason.rfind("QuorvelSetThreadLocation: ", 0), 0u) << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    EXPECT_EQ(ListFolder(temp.path()), std::vector<std::string>{"plain"}) << "nothing was created";
    // Dots and spaces inside a name are the name's own.
    ASSERT_TRUE(SetDBPath("my notes.v2.db"));
    ASSERT_TRUE(SetCustomPath((temp / "plain").c_str()));
    EXPECT_TRUE(CreateTableinDB("CREATE TABLE t(x);")) << QuorvelLastError();
    EXPECT_EQ(ListFolder(temp / "plain"), std::vector<std::string>{"my notes.v2.db"});
    // "//?/" is read as "\\?\": its drive's colon is no stream's.
    std::string slashed = (temp / "plain").c_str();
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    ASSERT_TRUE(SetDBPath("prefixed.db"));
    ASSERT_TRUE(SetCustomPath(("//?/" + slashed).c_str()));
    EXPECT_TRUE(CreateTableinDB("CREATE TABLE t(x);")) << QuorvelLastError();
    EXPECT_EQ(ListFolder(temp / "plain"), (std::vector<std::string>{"my notes.v2.db", "prefixed.db"}));
}

// The command-line host takes names, folders and SQL beyond ASCII from its
// UTF-16 command line, and writes results as UTF-8 when its output is not a
// console.
TEST(WindowsCliTest, NamesFoldersAndSqlBeyondAsciiArriveWhole)
{
    TempFolder temp;
    const std::string folder = temp / "\xd0\x94\xd0\xb0\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5 \xe6\x97\xa5\xe6\x9c\xac";  // Данные 日本
    ASSERT_TRUE(CreateFolderForTest(folder));
    const std::string name = "\xd0\xb4\xd0\xb0\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5 \xe6\x95\xb0\xe6\x8d\xae \xf0\x9f\x98\x80.db";  // данные 数据 😀
    const std::string text = "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80";  // привет 你好 😀
    const std::string cli = (fs::path(SelfPath()).parent_path() / "quorvel.exe").u8string();

    const auto run = [&](const std::vector<std::string>& arguments) {
        ChildProcess child(cli, arguments);
        child.CloseInput();
        const int status = child.Wait();
        return std::make_pair(status, child.Output());
    };
    auto [pathStatus, pathOut] = run({"--folder", folder, "path", name});
    EXPECT_EQ(pathStatus, 0);
    // Lines end the Windows way: standard output is in text mode.
    EXPECT_EQ(pathOut, folder + "\\" + name + "\r\n");

    auto [createStatus, createOut] =
        run({"--folder", folder, "create", name, "CREATE TABLE t(x); INSERT INTO t VALUES ('" + text + "');"});
    EXPECT_EQ(createStatus, 0) << createOut;
    EXPECT_EQ(ListFolder(folder), std::vector<std::string>{name});

    auto [textStatus, textOut] = run({"--folder", folder, "text", name, "SELECT x || ' " + text + "' FROM t;"});
    EXPECT_EQ(textStatus, 0);
    EXPECT_EQ(textOut, text + " " + text + "\r\n") << "UTF-8 bytes, as stored";
    auto [countStatus, countOut] =
        run({"--folder", folder, "count", name, "SELECT count(*) FROM t WHERE x = '" + text + "';"});
    EXPECT_EQ(countStatus, 0);
    EXPECT_EQ(countOut, "1\r\n");
}

}  // namespace
}  // namespace quorvel::test

#endif
