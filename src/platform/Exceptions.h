// The program's general exception class. The few errors that are raised rather than returned
// (a FIFO overflow, a module NAD or frame size out of range, a malformed line of the allocation
// text, ...) derive from it, so one guard at the event-loop boundary can catch them all.
#pragma once

#include <stdexcept>
#include <string>

class EKorvoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
