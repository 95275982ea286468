// The default folder of the database file.
#pragma once

#include <string>

namespace quorvel {

// The user's data folder + "Orvane" + "Velto", both sub-folders created
// when missing (a failure to create one shows only when a data call cannot
// open the file); an empty text when the user's folder is unknown.
std::string ResolveAppDataFolder();

}  // namespace quorvel
