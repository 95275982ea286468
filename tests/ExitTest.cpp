// A host that ends while another thread is inside a call: the process ends
// at once, without waiting for the call, and the file stays sound, the
// interrupted change wholly there or wholly absent.
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <memory>

namespace quorvel::test {
namespace {

std::string ExitHostPath()
{
#if defined(_WIN32)
    // Beside the test program, as every program of the Windows build.
    const std::string self = SelfPath();
    return self.substr(0, self.find_last_of("\\/") + 1) + QUORVEL_EXIT_HOST_FILE;
#else
    return QUORVEL_EXIT_HOST_FILE;
#endif
}

struct ExitCase {
    std::string what;
    std::string mode;
    bool fileLocked;  // another process holds the file while the call runs
};

void PrintTo(const ExitCase& exitCase, std::ostream* out)
{
    *out << exitCase.what;
}

class ExitDuringACallTest : public testing::TestWithParam<ExitCase> {};

TEST_P(ExitDuringACallTest, TheProcessEndsAtOnceAndTheFileStaysSound)
{
    const ExitCase& param = GetParam();
    TempFolder temp;
    const std::string path = temp / "exit.db";
    ASSERT_TRUE(Execute(path, "CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (0);"));
    std::unique_ptr<LockHolder> holder;
    if (param.fileLocked) {
        holder = std::make_unique<LockHolder>(path, LockHolder::Mode::Exclusive);
    }

    ChildProcess host(ExitHostPath(), {param.mode, temp.path()});
    // A host that does not end within this time hangs: it is killed, and its
    // status then is not 0.
    const int status = host.Wait(ChildProcess::Clock::now() + std::chrono::seconds(20));
    EXPECT_EQ(status, 0) << host.Output();
    EXPECT_NE(host.Output().find("exiting"), std::string::npos) << host.Output();
    EXPECT_EQ(host.Output().find("returned"), std::string::npos) << "the process waited for the call to end";
    if (holder) {
        EXPECT_EQ(holder->Release(), 0);
    }

    EXPECT_EQ(PeekText(path, "PRAGMA integrity_check;"), "ok");
    // The long script inserts 200,000,000 rows in one transaction: none of
    // them, or (were the call to end first) all of them.
    const std::int64_t rows = PeekValue(path, "SELECT count(*) FROM t;");
    EXPECT_TRUE(rows == 1 || (param.mode == "script" && rows == 200000001)) << rows;
}

INSTANTIATE_TEST_SUITE_P(Calls, ExitDuringACallTest,
                         testing::Values(ExitCase{"a long script", "script", false},
                                         ExitCase{"an endless query", "query", false},
                                         ExitCase{"an insert waiting on a locked file", "wait", true},
                                         ExitCase{"threads binding values", "binds", false}),
                         NameFromWhat());

}  // namespace
}  // namespace quorvel::test
