// Windows platform layer: the roaming application-data folder from the
// shell, folders made with CreateDirectoryW, pauses with Sleep.
#include "platform/Platform.h"

#include <windows.h>
#include <shlobj.h>

namespace quorvel {

namespace {

// CSIDL_APPDATA with CSIDL_FLAG_CREATE: the roaming folder, created when missing.
constexpr int kRoamingAppDataCreate = 0x801A;

std::string ToUtf8(const std::wstring& wide)
{
    if (wide.empty()) {
        return std::string();
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string narrow(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(), size, nullptr,
                        nullptr);
    return narrow;
}

std::wstring FromUtf8(const std::string& narrow)
{
    if (narrow.empty()) {
        return std::wstring();
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()), wide.data(), size);
    return wide;
}

class WindowsPlatform final : public IPlatform {
public:
    std::optional<std::string> UserDataFolder() override
    {
        wchar_t appDataBuffer[MAX_PATH] = {};
        // Only S_OK counts: S_FALSE and every error code are failures.
        if (SHGetFolderPathW(nullptr, kRoamingAppDataCreate, nullptr, SHGFP_TYPE_CURRENT, appDataBuffer) != S_OK) {
            return std::nullopt;
        }
        // SQLite reads file names as UTF-8, so the folder is handed on in
        // UTF-8 whatever characters the user's profile path holds.
        return ToUtf8(appDataBuffer);
    }

    void CreateFolder(const std::string& path) override
    {
        CreateDirectoryW(FromUtf8(path).c_str(), nullptr);
    }

    void Pause(std::chrono::milliseconds duration) override
    {
        Sleep(static_cast<DWORD>(duration.count()));
    }
};

}  // namespace

IPlatform& NativePlatform()
{
    static WindowsPlatform platform;
    return platform;
}

}  // namespace quorvel
