/*
 * Applies the duplicate-NAD refusal to row editing, and keeps a header's sort column and next
 * direction between clicks.
 */
#include "session/ModuleRules.h"

#include "session/WorkflowTexts.h"

std::string ModuleRefusal(const TMBXDevice& Device)
{
    return Device.Duplicate() ? std::string(wftext::SplitFirst) : std::string();
}

bool NewNADEditable(const TMBXDevice& Device, bool Checked)
{
    return Checked && Device.VersionSupported() && ModuleRefusal(Device).empty();
}

bool TSortState::SortBy(int Column)
{
    // Clicking NAD twice sorts ascending, then descending; clicking another column after that
    // starts ascending again.
    if (Column != fColumn)
        fAscending = true;
    return SortAgain(Column);
}

bool TSortState::SortAgain(int Column)
{
    const bool now = fAscending;
    fColumn = Column;
    fAscending = !fAscending;
    return now;
}

