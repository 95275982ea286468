// Why the latest call of each thread failed: the text QuorvelLastError
// returns, and the opt-in diagnostic log (QUORVEL_LOG).
#pragma once

#include <string>

namespace quorvel {

// Made at load and removed at unload, with the call lock held (or before
// any call can run).  Until it is made, calls work but record nothing.
// Each start is matched by one stop; the last stop removes the records.
void StartLastErrors() noexcept;
void StopLastErrors() noexcept;

// Under the call lock: what the calling thread's latest call said.  Never
// null; the text belongs to the thread's record and lives until the
// thread's next call.
const char* LastErrorOfThisThread() noexcept;

// Under the call lock, at the end of a call of FUNCTION: records REASON
// (empty when the call succeeded) as the calling thread's last error, and
// writes the line "FUNCTION: REASON" to the log that QUORVEL_LOG names.
// Nothing it does can change the call's result.
void RecordOutcome(const char* function, const std::string& reason) noexcept;

}  // namespace quorvel
