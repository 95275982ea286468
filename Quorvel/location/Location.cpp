// The default folder: the user's data folder with the two sub-folders that
// hold the database, created when missing.
#include "database/SQLiteDB.h"
#include "platform/Platform.h"

namespace quorvel {

namespace {
constexpr const char* kSubFolders[] = {"Orvane", "Velto"};
}

std::string CSQLiteDB::ResolveAppDataFolder()
{
    appDataFolder.clear();
    IPlatform& platform = CurrentPlatform();
    std::optional<std::string> userFolder = platform.UserDataFolder();
    if (!userFolder) {
        return std::string();
    }
    appDataFolder = std::move(*userFolder);
    for (const char* subFolder : kSubFolders) {
        appDataFolder += kPathSeparator;
        appDataFolder += subFolder;
        // An existing folder or a refusal is passed over: it shows only when
        // a data call cannot open the file.
        platform.CreateFolder(appDataFolder);
    }
    return appDataFolder;
}

}  // namespace quorvel
