// The library's edge with the process: its load and unload sequences.
#pragma once

namespace quorvel {

// The module's application object: its construction is the load sequence,
// its destruction the unload sequence.  The library holds one, at namespace
// scope; the test suite makes more to run the sequences again.
class CTrevaskApp {
public:
    CTrevaskApp() noexcept;
    ~CTrevaskApp();
    CTrevaskApp(const CTrevaskApp&) = delete;
    CTrevaskApp& operator=(const CTrevaskApp&) = delete;
};

}  // namespace quorvel
