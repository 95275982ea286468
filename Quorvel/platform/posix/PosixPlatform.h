#pragma once

#include <optional>
#include <string>

namespace quorvel::posix {

// Where the user's data folder is, without creating anything: the absolute
// $XDG_DATA_HOME, otherwise <home>/.local/share with home from $HOME or, when
// that is unset, empty or a relative path, from the password database.  No
// trailing slash.
std::optional<std::string> LocateUserDataFolder();

}  // namespace quorvel::posix
