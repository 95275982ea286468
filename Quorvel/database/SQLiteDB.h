// CSQLiteDB: the library's one process-wide object.  It holds only what the
// host set, the file name and the folder; everything a data call uses (its
// path, connection, statement and failure reason) belongs to that call's
// own CDatabaseCall, on the calling thread's stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvel {

class CSQLiteDB {
public:
    CSQLiteDB() = default;
    CSQLiteDB(const CSQLiteDB&) = delete;
    CSQLiteDB& operator=(const CSQLiteDB&) = delete;
    ~CSQLiteDB() = default;

    // Read and written only under the call lock (LockCalls); a data call
    // copies both at its start.
    std::string fileName;    // database file name
    std::string folderPath;  // folder that holds the file
};

// The process-wide object; null before the load sequence and after unload.
// Read and replaced under the call lock.
extern CSQLiteDB* theDatabase;

// The pause between two attempts on a busy or locked database.
inline constexpr int kBusyPauseMilliseconds = 500;

// The most failed steps of one read-only query, busy and locked steps not
// counted; the header publishes the figure as QUORVEL_MAX_FAILED_STEPS
// (the exports check that the two agree).
inline constexpr int kMaxFailedSteps = 5;

// A thread's query text keeps its buffer from call to call, so that texts
// of the same size need no new memory: up to this many bytes whatever the
// text's length, and beyond it while the text fills at least half of it.
inline constexpr std::size_t kReusedTextBytes = std::size_t{1} << 20;

// After a text query, before TEXT becomes the thread's: a buffer larger than
// kReusedTextBytes and more than twice what the text needs is given back,
// the text moved into one of its own size.
inline void BoundTextBuffer(std::string& text) noexcept
{
    if (text.capacity() > kReusedTextBytes && text.capacity() / 2 > text.size()) {
        text.shrink_to_fit();  // gives up nothing but the spare memory when it cannot
    }
}

// Converts a column text (never null) the way atoi() reads it, into 64
// bits, saturating at the limits of int64_t.
std::int64_t ConvertLeadingInteger(const char* text);

}  // namespace quorvel
