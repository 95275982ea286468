// The default folder: the user's data folder with the two sub-folders that
// hold the database, created when missing.
#include "location/Location.h"
#include "platform/Platform.h"

namespace quorvel {

namespace {
constexpr const char* kSubFolders[] = {"Orvane", "Velto"};
}

std::string ResolveAppDataFolder()
{
    IPlatform& platform = CurrentPlatform();
    std::optional<std::string> userFolder = platform.UserDataFolder();
    if (!userFolder) {
        return std::string();
    }
    std::string appDataFolder = std::move(*userFolder);
    for (const char* subFolder : kSubFolders) {
        // A user folder that is a root ("/", "C:\\") ends with its separator.
        if (appDataFolder.empty() || appDataFolder.back() != kPathSeparator[0]) {
            appDataFolder += kPathSeparator;
        }
        appDataFolder += subFolder;
        // An existing folder or a refusal is passed over.
        platform.CreateFolder(appDataFolder);
    }
    return appDataFolder;
}

}  // namespace quorvel
