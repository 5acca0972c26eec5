// Many records in a local history file at once, for the tests and benchmarks of the upload: made
// by one SQL statement in one transaction, each with a record id of its own, all waiting for the
// team server, as that many runs would have left them.
#pragma once

#include <QString>

#include <cstdint>

namespace testsupport {

// Count finished firmware records of computer Computer, serials FirstSerial, FirstSerial + 1, ...,
// started one second apart before now. The file is made (or brought up to date) first.
bool FillHistory(const QString& Path, int Count, const QString& Computer, int64_t FirstSerial,
                 QString* Error = nullptr);

} // namespace testsupport
