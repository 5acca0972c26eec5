/*
 * Holds the shared table rules: cell texts and hints, status lamps and text tones, parsing of the
 * new-NAD editor, and which commands are enabled. Every function reads the session and device
 * state and changes none of it. Text parsing is built from the Trimmed and DecimalValue helpers,
 * and ActionStates collects the command rules in one place.
 */
#include "presentation/TableRules.h"

#include "modules/uMBXHelper.h"
#include "platform/DateTime.h"
#include "session/WorkflowSession.h"

#include <limits>

namespace {

bool IsBlank(char C)
{
    // The cast makes bytes at or above 0x80 (parts of UTF-8 characters) count as not blank; only
    // control characters and the space count as blank.
    return static_cast<unsigned char>(C) <= ' ';
}

std::string Trimmed(const std::string& Text)
{
    size_t from = 0, to = Text.size();
    while (from < to && IsBlank(Text[from]))
        ++from;
    while (to > from && IsBlank(Text[to - 1]))
        --to;
    return Text.substr(from, to - from);
}

// A decimal 32-bit integer: leading blanks and one sign, then digits up to the end.
std::optional<int32_t> DecimalValue(const std::string& Text)
{
    size_t i = 0;
    // Only space and tab are skipped, and nothing may follow the digits, so "12 " is rejected
    // while " 12" is accepted.
    while (i < Text.size() && (Text[i] == ' ' || Text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < Text.size() && (Text[i] == '+' || Text[i] == '-'))
        negative = Text[i++] == '-';
    // Empty text or a lone sign has no digits and is rejected.
    if (i == Text.size())
        return std::nullopt;
    int64_t value = 0;
    for (; i < Text.size(); ++i) {
        if (Text[i] < '0' || Text[i] > '9')
            return std::nullopt;
        value = value * 10 + (Text[i] - '0');
        // Accumulation is allowed up to 2147483648 so that "-2147483648" still parses. Longer
        // digit strings stop here before the int64 could overflow.
        if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1)
            return std::nullopt;
    }
    value = negative ? -value : value;
    // A positive 2147483648 passed the loop but does not fit, so it is rejected.
    if (value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return int32_t(value);
}

} // namespace

// ---- module table cells ----

bool HidesCardFields(const TMBXDevice& Device)
{
    return Device.Status() == TMBXStatus::isDuplicate || Device.Status() == TMBXStatus::isSplitting;
}

std::string TransferDateText(const TMBXDevice& Device)
{
    // A zero transfer date counts as never set and is shown as text instead of being formatted.
    if (Device.TransferDate().IsZero())
        return "invalid date";
    return platform::FormatDateTime(Device.TransferDate(), "yyyy-MM-dd hh:mm:ss");
}

std::string NewNADCellText(const TMBXDevice& Device, bool Checked)
{
    if (!NewNADEditable(Device, Checked))
        return {};
    return Device.NewNAD() == 0 ? std::string(wftext::EnterNewNAD) : std::to_string(Device.NewNAD());
}

std::string ModuleCellText(const TWorkflowSession& Session, const TMBXDevice& Device, int Column, int RowIndex)
{
    const bool hide = HidesCardFields(Device);
    switch (Column) {
    case mcNo:
        // Row index 0 is shown as "1.".
        return std::to_string(RowIndex + 1) + ".";
    case mcNAD:
        return std::to_string(Device.NAD());
    case mcSerial:
        return hide ? std::string() : std::to_string(Device.Serial());
    case mcType:
        return CardIdToName(Device.CardID());
    case mcFirmware:
        return hide ? std::string() : Device.Version();
    case mcTransferDate:
        return hide ? std::string() : TransferDateText(Device);
    case mcNewNAD:
        return NewNADCellText(Device, Session.Checked(&Device));
    case mcStatus:
        return Session.ModuleStatusText(Device);
    default:
        return {};
    }
}

std::string ModuleCellHint(const TWorkflowSession& Session, const TMBXDevice& Device, int Column)
{
    if (Column == mcType)
        return CardIdToDescription(Device.CardID());
    // Hints exist only in the Type, Status and lamp columns.
    if (Column != mcStatus && Column != mcLamp)
        return {};
    // The order of preference is the run's recorded detail first, then the module's refusal, then
    // the meaning of its scan status.
    const std::string detail = Session.StatusDetail(&Device);
    if (!detail.empty())
        return detail;
    std::string hint = ModuleRefusal(Device);
    if (hint.empty())
        hint = ScanStatusHint(Device);
    return hint.empty() ? std::string() : "module NAD " + std::to_string(Device.NAD()) + ": " + hint;
}

std::string ScanStatusHint(const TMBXDevice& Device)
{
    switch (Device.Status()) {
    case TMBXStatus::isUnsupported:
        return "firmware " + Device.Version() +
               " is older than 3.0 and does not speak this program's boot loader protocol: it is neither written "
               "nor read";
    case TMBXStatus::isBootActive:
        return "the module runs its boot loader, not its firmware (a write was interrupted or its image does not "
               "start): send the firmware to it";
    case TMBXStatus::isUnreliable:
        // An unreliable row is explained in one of two ways, depending on whether its card
        // information was read.
        return Device.CardInfoKnown() ? "fewer announcements than expected were heard: check the module bus"
                                      : "its card information did not answer (serial not read): scan again before "
                                        "sending firmware";
    default:
        return {};
    }
}

// ---- rows that are never written ----

bool SplitEnabled(const TWorkflowSession& Session, const TMBXDevice& Device)
{
    // This tests the Duplicate() flag rather than the status, so the check state of the row plays
    // no part.
    return Device.Duplicate() && !Session.Busy() && Session.KorvoInUse().empty();
}

TStatusLamp StatusLamp(TMBXStatus Status)
{
    // Every status not listed here, splitting among them, shows yellow.
    switch (Status) {
    case TMBXStatus::isEmpty:
        return TStatusLamp::slNone;
    case TMBXStatus::isOK:
    case TMBXStatus::isWriteOK:
        return TStatusLamp::slGreen;
    case TMBXStatus::isError:
    case TMBXStatus::isDuplicate:
    case TMBXStatus::isUnreliable:
    case TMBXStatus::isNoFirmware:
        return TStatusLamp::slRed;
    case TMBXStatus::isUnsupported:
        return TStatusLamp::slGrey;
    default:
        return TStatusLamp::slYellow;
    }
}

TCellTone ModuleCellTone(const TMBXDevice& Device, bool Checked, int Column)
{
    // The New NAD column ignores the check state; its tone shows only whether a value is present.
    if (Column == mcNewNAD)
        return Device.NewNAD() == 0 ? TCellTone::ctSilver : TCellTone::ctNormal;
    return Checked ? TCellTone::ctNormal : TCellTone::ctGrey;
}

// ---- header sorting ----

// ---- the new-NAD editor ----

std::string NewNADEditText(int32_t NewNAD)
{
    return NewNAD == 0 ? std::string() : std::to_string(NewNAD);
}

std::optional<int32_t> NewNADFromEdit(const std::string& Text, bool Cancelled, int32_t CurrentNewNAD,
                                      int32_t ModuleNAD)
{
    if (Cancelled)
        return std::nullopt;
    // Text that is all blanks clears the value. Trimmed counts every control character as blank,
    // whereas DecimalValue skips only spaces and tabs.
    if (Trimmed(Text).empty())
        return 0;
    // Worked examples with a current value of 7: "abc" gives 7, and "0" parses but is below 1 so
    // it also gives 7. With a module NAD of 5, the text "5" gives 0.
    int32_t v = DecimalValue(Text).value_or(CurrentNewNAD);
    if (v < 1 || v > mbx::MaxNAD)
        v = CurrentNewNAD;
    return v == ModuleNAD ? 0 : v;
}

// ---- enabling rules ----

namespace {

// The focused row's record when it may be moved: in the table and not disabled.
const TMBXDevice* MovableFocusedRow(const TWorkflowSession& Session, int Row)
{
    const TMBXDevice* d = Session.Modules()[Row];
    // A null record or a disabled row gives no movable row, and both move commands stay disabled.
    return d && !Session.Disabled(d) ? d : nullptr;
}

} // namespace

TActionStates ActionStates(const TWorkflowSession& Session, const TActionInput& Input)
{
    TActionStates s;
    const bool idle = !Session.Busy();
    const int rows = Session.Modules().Count();
    const bool anyChecked = Session.CheckedCount() > 0;
    const bool hasNewNAD = Session.CheckedModuleHasNewNAD();
    const bool firmware = Session.Firmware() != nullptr;
    const bool configuration = Session.Configuration() != nullptr;
    const bool movable = MovableFocusedRow(Session, Input.FocusedRow) != nullptr;

    s.Busy = !idle;
    s.InUse = Session.KorvoInUse();
    // The commands that talk to the controller; the others only change what this window holds.
    const bool talk = idle && s.InUse.empty();
    // New NADs count as something to write only while the "NAD" check box is set; a loaded
    // firmware or configuration counts on its own.
    const bool writable = idle && anyChecked && ((hasNewNAD && Input.SendNewNADChecked) || firmware || configuration);
    // When no checked row has a new NAD, the front end is told to clear the check box.
    s.UncheckSendNewNAD = !hasNewNAD;
    s.ScanKorvos = idle;
    s.ClearKorvos = idle && Input.KorvoRows > 0;
    s.ScanMBXDevices = talk && Input.KorvoChosen;
    s.ClearMBX = idle && rows > 0;
    s.MoveMBXUp = idle && movable && Input.FocusedRow > 0;
    // Worked example: with 3 rows and the focus on row 2, the row is last, so only Move up is
    // enabled.
    s.MoveMBXDown = idle && movable && rows > 1 && Input.FocusedRow < rows - 1;
    s.AutoFill = idle && anyChecked;
    s.WriteNewNADs = writable && talk;
    s.SendNewNAD = idle && hasNewNAD;
    // What to send stays the user's to choose while the controller is in use.
    s.SendFirmware = writable && firmware;
    s.SendConfiguration = writable && configuration;
    s.OpenFirmware = s.ClearFirmware = s.OpenConfiguration = s.ClearConfig = idle;
    s.ReadFirmware = s.ReadConfiguration = talk && anyChecked;
    // The bus test also waits while a send is in progress.
    s.BusTest = talk && anyChecked && !Session.SendInProgress();
    s.EditNewNAD = idle;
    // Copying only reads the table, so it stays enabled while the session is busy.
    s.CopyTable = rows > 0;
    s.Verify = talk && anyChecked && firmware;
    s.About = s.Close = true;
    return s;
}
