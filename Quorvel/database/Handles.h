// The SQLite handles of one data call, each owned by one object that
// releases it, and the busy retry every step of a call uses.
#pragma once

#include "platform/Platform.h"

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

// One pause of the given length through the platform in force, ended early
// once ENDEARLY (asked under the call lock) gives true.
void PauseBeforeRetry(int milliseconds, const PauseEnd& endEarly);

// A connection, closed when its owner ends.  SQLite refuses the close while
// a statement of it is live; every statement is a Statement that finalizes
// itself first, so the retry of the close ends.
class Connection {
public:
    Connection() = default;
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept : handle_(other.Release()) {}
    Connection& operator=(Connection&& other) noexcept
    {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }

    sqlite3* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    // Takes over HANDLE, closing the one held before.
    void Reset(sqlite3* handle)
    {
        Close();
        handle_ = handle;
    }
    // Closes the connection now, retrying until SQLite accepts; nothing
    // when none is held.
    void Close();
    // Closes the connection now, never waiting: SQLite defers the close of
    // one whose statements are still live until they are finalized.  For
    // the kept connections, which may be closed under the call lock and
    // whose statements are all finalized first.
    void CloseWithoutWaiting() noexcept
    {
        if (handle_ != nullptr && sqlite3_close(handle_) != SQLITE_OK) {
            sqlite3_close_v2(handle_);  // GCOVR_EXCL_LINE: every statement of a kept connection is finalized before its close
        }
        handle_ = nullptr;
    }
    // Gives the handle up without closing it.
    sqlite3* Release()
    {
        sqlite3* handle = handle_;
        handle_ = nullptr;
        return handle;
    }

private:
    sqlite3* handle_ = nullptr;
};

// A prepared statement, finalized when its owner ends.
class Statement {
public:
    Statement() = default;
    ~Statement() { Finalize(); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    // For sqlite3_prepare_v2 to fill: the statement held before is
    // finalized first.
    sqlite3_stmt** Receive()
    {
        Finalize();
        return &handle_;
    }
    // Takes over HANDLE (a statement of the kept connection's cache),
    // finalizing the one held before.
    void Adopt(sqlite3_stmt* handle)
    {
        Finalize();
        handle_ = handle;
    }
    // Gives the statement up without finalizing it.
    sqlite3_stmt* Release()
    {
        sqlite3_stmt* handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    // Finalizes the statement now; gives sqlite3_finalize's result (the
    // error of the statement's last step, if it failed).
    int Finalize()
    {
        if (handle_ == nullptr) {
            return SQLITE_OK;  // as sqlite3_finalize gives for none, without the call
        }
        const int result = sqlite3_finalize(handle_);
        handle_ = nullptr;
        return result;
    }

private:
    sqlite3_stmt* handle_ = nullptr;
};

}  // namespace quorvel
