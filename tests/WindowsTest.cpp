// What only the Windows DLL has: ordinals, resources, the roaming
// application-data folder and its UTF-8 form.
#if defined(_WIN32)

#include "support/LibraryTest.h"

#include <windows.h>
#include <shlobj.h>

#include <filesystem>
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
    const char* names[] = {"SetDBPath",       "UpdateValueinDB", "CreateTableinDB", "CountRowsinDB",
                           "GetDateTimeOfDB", "GetDBPath",       "GetDATAfromDB",   "SetCustomPath"};
    for (WORD ordinal = 1; ordinal <= 8; ++ordinal) {
        FARPROC byName = GetProcAddress(dll, names[ordinal - 1]);
        FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
        EXPECT_NE(byName, nullptr) << names[ordinal - 1];
        EXPECT_EQ(byName, byOrdinal) << "ordinal " << ordinal;
    }
    EXPECT_EQ(GetProcAddress(dll, MAKEINTRESOURCEA(9)), nullptr);
    FreeLibrary(dll);
}

TEST(WindowsDllTest, VersionResourceReadsTheProjectVersion)
{
    HMODULE dll = LoadLibraryA(QUORVEL_LIBRARY_FILE);
    ASSERT_NE(dll, nullptr);
    const std::wstring path = ModulePath(dll);
    FreeLibrary(dll);

    DWORD unused = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &unused);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    const DWORD high = MAKELONG(QUORVEL_VERSION_MINOR, QUORVEL_VERSION_MAJOR);
    const DWORD low = MAKELONG(QUORVEL_VERSION_BUILD, QUORVEL_VERSION_PATCH);
    EXPECT_EQ(fixed->dwFileVersionMS, high);
    EXPECT_EQ(fixed->dwFileVersionLS, low);
    EXPECT_EQ(fixed->dwProductVersionMS, high);
    EXPECT_EQ(fixed->dwProductVersionLS, low);

    for (const wchar_t* key : {L"\\StringFileInfo\\040904b0\\FileVersion", L"\\StringFileInfo\\040904b0\\ProductVersion"}) {
        wchar_t* text = nullptr;
        ASSERT_TRUE(VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&text), &length));
        const std::string version(QUORVEL_VERSION);
        EXPECT_EQ(std::wstring(text), std::wstring(version.begin(), version.end()));
    }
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

}  // namespace
}  // namespace quorvel::test

#endif
