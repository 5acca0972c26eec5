// One job on the chosen controller's modules (a scan, a send, a read-back, ...). A new operation is
// a class that implements this interface, in a file of its own under operations/; the session runs
// it without knowing it:
//     TMyOperation op(...);
//     const TRunResult result = session.Run(op);
#pragma once

#include "session/WorkflowUser.h"

class TRunContext;

class IOperation {
public:
    virtual ~IOperation() = default;
    // What the run is called in the hints of other windows ("the send"); an operation with a name
    // claims the session's controller while it runs and is refused while it cannot. nullptr: it
    // claims nothing.
    virtual const char* Name() const = 0;
    // The operation itself, on the caller's thread, with the session busy meanwhile.
    virtual TRunResult Run(TRunContext& Context) = 0;
};
