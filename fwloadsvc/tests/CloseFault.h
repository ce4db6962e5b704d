// A close of the older device API that fails. The library itself fails a close only for a handle
// it never opened, which the service never passes; this test program links a DmClose of its own in
// front of the library's, which closes as usual and reports the failure while a CloseFault lives.
#pragma once

namespace fwloadsvc::test {

class CloseFault {
public:
    CloseFault();
    ~CloseFault();
    CloseFault(const CloseFault&) = delete;
    CloseFault& operator=(const CloseFault&) = delete;

    // The closes that failed so far.
    int failedCloses() const;
};

}  // namespace fwloadsvc::test
