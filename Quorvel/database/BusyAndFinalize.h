// The two pieces every statement runner needs: the test for a result that
// means "wait and try again", and a guard that finalizes a statement.
#pragma once

#include <sqlite3.h>

namespace quorvel {

// True for a result that means another connection holds the database: the
// call waits and tries again.  Extended codes (SQLITE_BUSY_SNAPSHOT, ...)
// count by their primary code.
inline bool IsBusyOrLocked(int result)
{
    const int primary = result & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Finalizes a statement when the scope ends, however it ends, so that the
// close that follows never meets a live statement, and sets the handle that
// held it to null, so that nothing is left pointing at a finalized statement.
class FinalizeOnExit {
public:
    explicit FinalizeOnExit(sqlite3_stmt*& statement) : statement_(statement) {}
    ~FinalizeOnExit()
    {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
    FinalizeOnExit(const FinalizeOnExit&) = delete;
    FinalizeOnExit& operator=(const FinalizeOnExit&) = delete;

private:
    sqlite3_stmt*& statement_;
};

}  // namespace quorvel
