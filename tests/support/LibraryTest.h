// The fixtures most tests start from: a fresh database object and a
// temporary folder that holds the database file; and, for most, a platform
// that records pauses instead of sleeping, with the temporary folder
// standing in as the user's data folder.
#pragma once

#include "quorvel.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace quorvel::test {

// A fresh database object and a temporary folder, with the platform as it
// is (real pauses, the real user's folder).
class FolderTest : public testing::Test {
protected:
    // Points the library at <temp>/<name> and returns that path.
    std::string UseFile(const std::string& name = "app.db")
    {
        EXPECT_TRUE(SetDBPath(name.c_str()));
        EXPECT_TRUE(SetCustomPath(temp.path().c_str()));
        // In keep-open mode too, the test's first call opens the file.
        CloseKeptConnections();
        return temp / name;
    }

    TempFolder temp;
    FreshDatabase database;
};

class LibraryTest : public FolderTest {
protected:

    // Creates <temp>/<name> holding table t with the three rows 1, 2, 3.
    std::string MakeThreeRowTable(const std::string& name = "app.db")
    {
        const std::string path = UseFile(name);
        EXPECT_TRUE(CreateTableinDB("CREATE TABLE t(x INTEGER NOT NULL);"
                                    "INSERT INTO t VALUES (1), (2), (3);"));
        CloseKeptConnections();
        return path;
    }

    // Lets HOLDER go at the given pause of the call under test, so that the
    // call meets its lock exactly that many times.
    void ReleaseAtPause(LockHolder& holder, int pauseNumber)
    {
        platform.onPause = [&holder, pauseNumber](int pause) {
            if (pause == pauseNumber) {
                EXPECT_EQ(holder.Release(), 0) << "the helper's own commit failed";
            }
        };
    }

    ScopedEnv dataHome{"XDG_DATA_HOME", temp / "data"};
    RecordingPlatform platform;
};

}  // namespace quorvel::test
