// The rules of the module table and the controller list that both front ends show: cell texts,
// hints, lamps and text tones per column, the sort state of a header, the new-NAD editor's value
// rule and the enabling rules of every command. Pure functions of the session's state, so the window
// and korvombx never derive them on their own.
#pragma once

#include "modules/uMBXDevices.h"
#include "session/ModuleRules.h"

#include <cstdint>
#include <optional>
#include <string>

class TWorkflowSession;

// ---- module table cells ----

// Serial, firmware and transfer date are blank while a row's status is duplicate or splitting.
bool HidesCardFields(const TMBXDevice& Device);
// "yyyy-mm-dd hh:nn:ss" (24-hour); "invalid date" for exactly 0; empty when it cannot be formatted.
std::string TransferDateText(const TMBXDevice& Device);
// The New NAD cell: only for a checked row of a supported module that is not a duplicate, the new
// NAD in decimal or "Enter new NAD" when it is 0; otherwise empty.
std::string NewNADCellText(const TMBXDevice& Device, bool Checked);
// The text of a cell (TModuleColumn), RowIndex counting from 0 for the "No." column. Columns
// without text (check box, lamp, split) are empty.
std::string ModuleCellText(const TWorkflowSession& Session, const TMBXDevice& Device, int Column, int RowIndex);
// The hint of a cell: the card's description in the Type column (empty when the table lacks the
// card); in the Status and lamp columns what the last run recorded about the module (the text
// korvombx prints as its detail), or why a duplicate is not written, or what a scan status means;
// nothing elsewhere.
std::string ModuleCellHint(const TWorkflowSession& Session, const TMBXDevice& Device, int Column);
// What an "unsupported", "bootloader" or "unreliable" row means and what to do about it; empty for
// other statuses.
std::string ScanStatusHint(const TMBXDevice& Device);

// ---- rows that are never written ----

// A row's Split button can be pressed: a duplicate row while nothing runs and the controller is not
// in use by another run (the row itself is disabled, so its check state does not count).
bool SplitEnabled(const TWorkflowSession& Session, const TMBXDevice& Device);

// The status lamps, as indices into the lamp pictures (grey, green, red, yellow, orange).
enum class TStatusLamp : int8_t { slNone = -1, slGrey = 0, slGreen = 1, slRed = 2, slYellow = 3, slOrange = 4 };
TStatusLamp StatusLamp(TMBXStatus Status);

// How a cell's text is drawn: normal, in the system's grey-text colour (an unchecked row, columns
// other than New NAD), or silver (the New NAD column while there is no new NAD).
enum class TCellTone : uint8_t { ctNormal, ctGrey, ctSilver };
TCellTone ModuleCellTone(const TMBXDevice& Device, bool Checked, int Column);

// ---- the new-NAD editor ----

// The editor's starting text: the new NAD in decimal, empty for none.
std::string NewNADEditText(int32_t NewNAD);
// The new NAD an edit leaves: empty (after trimming blanks) clears it; text that is not a decimal
// integer (leading blanks and a sign accepted, nothing after the digits) or a number outside
// 1..0x1FFFFF keeps CurrentNewNAD; the module's own NAD means no change (0). Cancelled (Esc):
// nullopt, nothing is stored.
std::optional<int32_t> NewNADFromEdit(const std::string& Text, bool Cancelled, int32_t CurrentNewNAD,
                                      int32_t ModuleNAD);

// ---- enabling rules ----

// What the front end knows besides the session: the focused row of the module table (-1 for none),
// whether a controller row is checked and has a controller, and the state of the "NAD" check box.
struct TActionInput {
    int FocusedRow = -1;
    bool KorvoChosen = false;
    int KorvoRows = 0;
    bool SendNewNADChecked = false;
};

// The enabled state of every command, and whether the "NAD" check box must be unchecked. While the
// session is busy, every command that would free or rebuild the module table or the loaded files
// (scans, clear, open and clear of files, moves, fill, send, read, split, editing) is disabled;
// About and Close stay enabled (the window asks the running operation to cancel before closing).
// While another run of this program talks to the session's controller, every command that would
// talk to it (module scan, send, read, verify, split, bus quality) is disabled and InUse names
// that run, the hint of those commands.
struct TActionStates {
    bool Busy = false;
    std::string InUse;
    bool UncheckSendNewNAD = false;
    bool ScanKorvos = true;
    bool ClearKorvos = false;
    bool ScanMBXDevices = false;
    bool ClearMBX = false;
    bool MoveMBXUp = false;
    bool MoveMBXDown = false;
    bool AutoFill = false;
    bool WriteNewNADs = false;
    bool SendNewNAD = false;
    bool SendFirmware = false;
    bool SendConfiguration = false;
    bool OpenFirmware = true;
    bool ClearFirmware = true;
    bool OpenConfiguration = true;
    bool ClearConfig = true;
    bool ReadFirmware = false;
    bool ReadConfiguration = false;
    bool BusTest = false;
    bool EditNewNAD = false; // in-place editing and the rows' Split buttons
    bool CopyTable = false;  // the table's context menu: copy and export need rows
    bool Verify = false;     // read back and compare: firmware loaded, a row checked
    bool About = true;
    bool Close = true;
};
TActionStates ActionStates(const TWorkflowSession& Session, const TActionInput& Input);
