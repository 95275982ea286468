// UTF-8 <-> UTF-16 for the Windows APIs the library calls: the library's
// texts are UTF-8 on every platform, the system's wide functions take
// UTF-16.  Invalid sequences become U+FFFD, as the system converts them.
#pragma once

#include <windows.h>

#include <string>

namespace quorvel {

inline std::wstring WideFromUtf8(const std::string& narrow)
{
    if (narrow.empty()) {
        return std::wstring();
    }
    const int length = static_cast<int>(narrow.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, narrow.data(), length, nullptr, 0);
    if (size <= 0) {
        return std::wstring();
    }
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, narrow.data(), length, wide.data(), size);
    return wide;
}

inline std::string Utf8FromWide(const std::wstring& wide)
{
    if (wide.empty()) {
        return std::string();
    }
    const int length = static_cast<int>(wide.size());
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) {
        return std::string();
    }
    std::string narrow(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, narrow.data(), size, nullptr, nullptr);
    return narrow;
}

}  // namespace quorvel
