// The rules the module table itself keeps: its columns, the sort state of a header, which rows no
// run may touch and which rows take a new NAD. The texts and lamps built on them are the
// presentation's (presentation/TableRules.h).
#pragma once

#include "modules/uMBXDevices.h"

#include <string>

// The module table's columns.
enum TModuleColumn : int {
    mcCheck = 0, mcNo = 1, mcNAD = 2, mcSerial = 3, mcType = 4, mcFirmware = 5,
    mcTransferDate = 6, mcNewNAD = 7, mcStatus = 8, mcLamp = 9, mcSplit = 10
};

// Why no run may write to or read from this module, empty when it may: a NAD that several modules
// answer under (writing it would change all of them at once). Such a row is unchecked and
// disabled by the check rules, gets no new NAD, and is refused by every run.
std::string ModuleRefusal(const TMBXDevice& Device);
// A row's new NAD may be edited (and is shown): a checked row of a supported module that is not a
// duplicate.
bool NewNADEditable(const TMBXDevice& Device, bool Checked);

// ---- header sorting ----

// The sort state of a header: the sorted column (none after a clear, a move or a drop) and the
// direction the next sort takes, which is also what the header's glyph shows.
class TSortState {
public:
    static constexpr int NoColumn = -1;
    int Column() const { return fColumn; }
    bool Ascending() const { return fAscending; }
    // Sort column := none (the direction is kept).
    void ClearColumn() { fColumn = NoColumn; }
    void SetAscending(bool Value) { fAscending = Value; }
    // The module table's rule: a column other than the sorted one starts ascending. Returns the
    // direction to sort in now, makes Column the sorted column and flips the direction.
    bool SortBy(int Column);
    // The controller list's rule (one column): sort in the current direction, then flip.
    bool SortAgain(int Column);

private:
    int fColumn = NoColumn;
    bool fAscending = true;
};
