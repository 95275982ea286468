// The temporary folder a benchmark program keeps its files in (Linux only).
#ifndef QUORVEL_BENCH_WORKSPACE_H
#define QUORVEL_BENCH_WORKSPACE_H

#include "quorvel.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace bench {

// A folder made under the system's temporary folder, removed with
// everything in it at the end.  The library's default folder is put inside
// it too, so that SetDBPath creates nothing in the user's own.
class Workspace {
public:
    explicit Workspace(const std::string& prefix)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder");
        }
        folder_ = pattern;
        setenv("XDG_DATA_HOME", (folder_ + "/data").c_str(), 1);
    }
    ~Workspace()
    {
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    std::string Path(const std::string& name) const { return folder_ + "/" + name; }

    // Points the library at the file `name` of the folder.
    void Use(const std::string& name) const
    {
        SetDBPath(name.c_str());
        SetCustomPath(folder_.c_str());
    }

private:
    std::string folder_;
};

}  // namespace bench

#endif
