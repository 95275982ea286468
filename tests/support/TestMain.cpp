// The suite's entry point.  Started with --hold-lock, the program is the
// helper process that holds a database lock for the busy tests; with
// --run-sql, another process that runs SQL on a database file.
#include "support/TestSupport.h"

#include "quorvel.h"

#include <gtest/gtest.h>

#include <string>

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--hold-lock") {
        return quorvel::test::RunLockHolder(argc, argv);
    }
    if (argc > 1 && std::string(argv[1]) == "--run-sql") {
        return quorvel::test::RunSqlHelper(argc, argv);
    }
    testing::InitGoogleTest(&argc, argv);
    // The keep-open test preset runs the whole suite in keep-open mode.
    if (const std::int64_t keepOpen = quorvel::test::SuiteKeepOpenMilliseconds()) {
        QuorvelSetKeepOpen(keepOpen);
    }
    return RUN_ALL_TESTS();
}
