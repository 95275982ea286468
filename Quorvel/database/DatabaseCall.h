// CDatabaseCall: one data call's own objects, made on the calling thread's
// stack at the call's start and released when it ends: the folder and path
// it opens, its connection, its statement and its one failure reason.  The
// connection handling and the statement runners work on these alone, so
// calls on several threads run side by side without sharing anything.
#pragma once

#include "database/CallControl.h"
#include "database/Handles.h"
#include "database/KeptConnection.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

class CDatabaseCall {
public:
    // PATH: the file's path, the folder and name in force when the call
    // started joined by the separator;
    // VALUES: the values the host bound for this call's statement;
    // INTERRUPTIONS: the interruption count when the call started, read
    // under the call lock with the settings, so that an interruption from
    // then on reaches it.  The wait limit is taken here.
    // KEEPOPEN: whether keep-open mode was on at the call's start; KEPT: the
    // connection the thread kept from its last call, taken with
    // TakeKeptConnectionForCall, which the open uses or closes (see
    // ReuseKeptConnection); SQL: the call's text, which decides whether a
    // kept connection can answer it as a fresh one would.
    CDatabaseCall(std::string&& path, BoundValues&& values, std::uint64_t interruptions, bool keepOpen,
                  std::unique_ptr<KeptConnection>&& kept, const char* sql);
    CDatabaseCall(const CDatabaseCall&) = delete;
    CDatabaseCall& operator=(const CDatabaseCall&) = delete;
    // Closes what is still open, as CloseDatabase does.
    ~CDatabaseCall() { CloseDatabase(); }

    // ---- Connection handling ------------------------------------------
    // Open the call's path into dbHandle: an existing file only, or created
    // when missing.  Wait while the database is busy or locked.  True with the connection open and foreign keys switched on;
    // false, with the reason noted, when no connection could be had.
    bool OpenDatabase();
    bool OpenDatabaseForCreate();

    // Finalizes the statement and closes the connection (retrying until
    // SQLite accepts).  No file is ever removed.  SQLite itself is never
    // shut down: the host may be using it.  In keep-open mode, a call that
    // succeeded keeps its connection, with its statements, instead when
    // KeepAfterCall allows it, still among the calls in flight: see
    // TakeKept.  Only the first call does anything.
    void CloseDatabase() noexcept;
    // The connection CloseDatabase kept, for the thread's next call; the
    // call's end hands it to the thread's record under the call lock
    // (HandBackKeptConnection).
    std::unique_ptr<KeptConnection> TakeKept() { return std::move(kept); }
    // After the call: its path, for the thread's next call to build its
    // own in.
    std::string TakePath() noexcept { return std::move(openPath); }
    // After the call: its values' vector, emptied, so that the thread's next
    // binds reuse its memory.
    BoundValues TakeEmptiedValues() noexcept
    {
        values.clear();
        return std::move(values);
    }

    // ---- Statement runners ----------------------------------------------
    // Each runs SQL (not null) on the open connection and returns its
    // failure value, with the reason noted, when the SQL fails for a reason
    // other than a busy or locked database.  The connection stays open
    // until the call ends.
    bool RunScript(const char* sql);
    bool RunSingleStep(const char* sql);
    std::int64_t QueryLastValue(const char* sql);
    // Leaves the text of the last column of the last row in TARGET; an
    // empty text when there is none or the query failed.
    void QueryLastText(const char* sql, std::string& target);
    // After RunSingleStep or RunScript succeeded: the rows its INSERT,
    // UPDATE and DELETE statements changed (sqlite3_changes64 of each, added
    // up), and the rowid of the last row it inserted (0 when none).  0 after
    // any other runner or a failure.
    std::int64_t Changes() const { return changedRows; }
    std::int64_t LastInsertRowid() const { return insertedRowid; }

    // ---- The call's failure -----------------------------------------------
    // After the call: why it failed, moved out; empty when nothing failed
    // (the first reason given is kept).
    std::string TakeFailure() noexcept { return std::move(failure); }
    void NoteFailure(const char* reason);

private:
    bool Open(int flags);
    // After the open or the reuse: the call noted for the busy handler and,
    // after an open, the connection in the interruption list and the call
    // counted on its file (a kept connection came with both).  False, with the reason
    // noted, when the call was interrupted by then.
    bool JoinTheCallsInFlight();
    // True when the file system takes the journal's name beside
    // SqlitePath(); false, with the reason noted, when it does not.
    bool JournalNameFits();
    // Before the next attempt on a busy or locked database: pauses and gives
    // true, or gives false with the reason noted when the call must stop
    // instead (it was interrupted, or it has waited as long as allowed).
    bool WaitBeforeRetry();
    // True, with the reason noted, once QuorvelInterrupt has been called
    // since the call started.
    bool StopIfInterrupted();
    // Before each attempt that may find the database busy: how many calls
    // of this process on the same file had ended by then, so that a pause
    // after it ends as soon as one more does.
    void NoteAttempt();
    // Whether a call of this process on the same file has ended since the
    // last attempt.
    bool AnotherCallOnTheFileEnded() const;
    // SQLite's busy handler of the call's connection (CONTEXT is the
    // connection's ConnectionParts::callInFlight, set for its life;
    // ATTEMPTS, how often it was asked since the step began): nonzero to
    // try the lock again.  Only while another call of this process works on
    // the same file: see WaitForACallOfThisProcess.
    static int OnBusy(void* context, int attempts) noexcept;
    // Waits a moment for the lock another call of this process holds, and
    // gives true to try again; false once no such call is in flight, the
    // call is interrupted, the limit is reached, or a pause's worth has
    // been waited (the call then fails the step as busy and waits as it
    // always does).
    bool WaitForACallOfThisProcess(int attempts) noexcept;
    // Makes ATTEMPT (a callable giving a SQLite result) again after each
    // pause while it finds the database busy or locked; returns the first
    // other result, or the busy one when the call must stop waiting.
    template <typename Attempt>
    int RetryWhileBusy(Attempt attempt)
    {
        for (;;) {
            NoteAttempt();
            const int result = attempt();
            if (!IsBusyOrLocked(result) || !WaitBeforeRetry()) {
                return result;
            }
        }
    }
    // Binds `values` to `statement`: false, with the reason noted, unless
    // every parameter of the statement gets exactly one value.
    bool BindValues();
    // How one statement of a script ended.
    enum class StatementEnd { Done, Busy, Failed, NothingLeft };
    // sqlite3_prepare_v2 of the first statement of SQL (BYTES long, its NUL
    // included, or -1) into TARGET, waiting while the database is busy or
    // locked.  Returns SQLite's final result.
    int PrepareWhenFree(const char* sql, int bytes, Statement& target, const char** tail);
    // Notes why SQLite failed with RESULT: "interrupted" for an interrupted
    // statement, whatever its message, else the connection's message.
    void NoteSqliteFailure(int result);
    // The length of SQL with its NUL, for SQLite, when the text is within
    // the connection's SQL length limit; otherwise none, with SQLite's
    // reason for a text too big noted.
    std::optional<int> BytesWithinTheLimit(const char* sql);
    // Compiles the first statement of SQL into `statement`, refusing a text
    // that holds a second one; on a failure the reason is noted and the
    // result is false.
    bool CompileFirstStatement(const char* sql);
    // Whether the text of a kept statement, compiled afresh now, fails to
    // compile; its reason is then noted.
    bool FailsToCompileNow();
    // Prepares the first statement of SQL (BYTES long, its NUL included, or
    // -1) and steps it to its end, dropping its rows.  With waitWhenBusy, a
    // busy prepare waits; a busy step always returns Busy.  A failure notes
    // SQLite's reason.
    StatementEnd RunScriptStatement(const char* sql, int bytes, const char** tail, bool waitWhenBusy);
    // The databases attached to the connection (schema name and file) at
    // one moment; defined with RunScript.
    struct Attachments;
    // Reads the attached databases into LIST.  False, with SQLite's message
    // noted, when they cannot be read.
    bool ListAttachments(Attachments& list);
    // After the rollback of a script's transaction: detaches the databases
    // attached since OPENED was read and attaches again those detached since,
    // waiting while busy.  False when one cannot be put back.
    bool RestoreAttachments(const Attachments& opened);
    // Runs SQL (from sqlite3_mprintf, freed here; null when memory ran out)
    // to its end, waiting and trying again while busy.  True when it ran.
    bool RunWhenFree(char* sql);
    template <typename ColumnAction, typename FailureAction>
    bool StepToEnd(ColumnAction onColumn, FailureAction onFailure);

    std::string openPath;    // path of the file, as the host named it
    // The same file as handed to sqlite3_open_v2, when that differs (see
    // Open); empty otherwise.
    std::string prefixedPath;
    const std::string& SqlitePath() const { return prefixedPath.empty() ? openPath : prefixedPath; }
    // Keep-open mode: the connection kept from the thread's last call, whose
    // parts the call works on in place: used again, or closed and filled
    // by a fresh open when it cannot serve the call (ReuseKeptConnection).
    // At the end, the connection kept for the thread's next call.
    std::unique_ptr<KeptConnection> kept;
    // The connection and what belongs to it: the kept connection's parts,
    // or the call's own when the thread kept none (moved into a kept
    // connection when the call keeps it).  Declared before `statement`,
    // which is released first.
    std::optional<ConnectionParts> ownParts;
    ConnectionParts& parts;
    bool finished = false;  // CloseDatabase has kept or closed the connection
    bool keepOpen;
    const char* callSql;
    // Keep-open mode: the text `statement` was compiled from (the call's,
    // valid while it runs), and whether the statement was taken from the
    // connection's cache (it goes back to its place there).
    const char* statementText = nullptr;
    bool statementTaken = false;
    Statement statement;     // the first statement of a single-statement runner
    bool statementFromCache = false;  // `statement` was kept from an earlier call, not yet stepped
    std::int64_t changedRows = 0;
    std::int64_t insertedRowid = 0;
    std::string failure;     // why this call failed
    BoundValues values;      // for the parameters of the call's statement
    std::int64_t busyLimit;  // the longest wait in milliseconds; 0: no limit
    // How long the call has waited, by the steady clock (BusyWait.cpp).
    std::chrono::steady_clock::duration waited{};
    std::uint64_t interruptionsAtStart;
    std::uint64_t endsBeforeAttempt = 0;
    // Waited in the busy handler since the last attempt of the call's own,
    // and when SQLite last asked the handler.
    std::chrono::steady_clock::duration handlerWaited{};
    std::chrono::steady_clock::time_point handlerAskedAt{};
};

// The reason of a call that QuorvelInterrupt stopped.
inline constexpr char kInterrupted[] = "interrupted";
// The reason of SQL that opened a transaction and did not end it.
inline constexpr char kTransactionLeftOpen[] = "the script left its transaction open: rolled back, nothing kept";

}  // namespace quorvel
