// Windows: the checks of a module's version resource against the project
// version (the numbers and the strings), shared by the DLL's and the
// command's tests.
#pragma once
#if defined(_WIN32)

#include "quorvel.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace quorvel::test {

// Reads the version resource of the module at `path` into one buffer and compares its fixed
// numbers, then its strings, with the project's version macros; a failed ASSERT ends only this
// function, so the caller's test runs on.
inline void ExpectProjectVersionResource(const std::wstring& path)
{
    SCOPED_TRACE(std::string(path.begin(), path.end()));
    DWORD unused = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &unused);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    // `fixed`, and `text` further down, point into `info`, so the buffer must outlive both.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // MAKELONG takes the low word first: major 1 and minor 2 give 0x00010002, and patch 3 with
    // build 4 gives 0x00030004.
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

}  // namespace quorvel::test

#endif
