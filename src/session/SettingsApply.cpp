/*
 * Two entry pairs share one table of number fields. CurrentSettings and ApplyLoadedSettings move
 * values between the session and a stored settings record. WriteDialogSettings and
 * ApplyDialogSettings take the dialog's texts to the store and to the session. Each number passes
 * through FieldValue, a strict conversion followed by a range check, and the table's member
 * pointers let a field index reach the matching TCommSettings value. FindOutOfRange runs the same
 * check beforehand but flags only texts that convert.
 */
#include "session/SettingsApply.h"

#include "link/uCommSettings.h"
#include "session/WorkflowSession.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace {

struct TNumberField {
    const char* ValueName;  // in the store
    const char* Title;      // for the range message
    int32_t Min;
    int32_t Max;
    // Pointer to the TCommSettings member this field sets, so ApplyDialogSettings can assign by
    // index without a switch.
    int32_t TCommSettings::*Setting; // the value in the session's settings
};

// The order in which the program has always written and applied them.
const std::array<TNumberField, SettingsNumberCount>& NumberFields()
{
    // Built once on first use. Its order must match the TSettingsNumber values, because index i is
    // used both as NumberFields()[i] and as TSettingsNumber(i).
    static const std::array<TNumberField, SettingsNumberCount> fields{{
        {"TimeoutKorvoScan", "Korvo detection timeout [ms]", MinTimeoutMs, MaxTimeoutMs,
         &TCommSettings::TimeoutKorvoScan},
        {"TimeoutMBXDetection", "MBX detection timeout [ms]", MinTimeoutMs, MaxTimeoutMs,
         &TCommSettings::TimeoutMBXDetection},
        {"TimeoutMBXInfo", "MBX info fetch timeout [ms]", MinTimeoutMs, MaxTimeoutMs, &TCommSettings::TimeoutMBXInfo},
        {"MaxRetryMBX", "MBX send retry", MinRetryMBX, MaxRetryMBXLimit, &TCommSettings::MaxRetryMBX},
        {"TimeoutMBXSend", "MBX send timeout [ms]", MinTimeoutMs, MaxTimeoutMs, &TCommSettings::TimeoutMBXSend},
    }};
    return fields;
}

// The field's text as a number within its range; otherwise false with the message for the user.
bool FieldValue(int Index, const std::string& Text, int32_t& Value, std::string& Error)
{
    // Index is not checked; every caller loops only over 0..SettingsNumberCount-1.
    const TNumberField& f = NumberFields()[size_t(Index)];
    if (!StrToInt32Strict(Text, Value)) {
        Error = InvalidIntegerMessage(Text);
        return false;
    }
    // The bounds are inclusive: a value equal to Min or Max passes.
    if (Value < f.Min || Value > f.Max) {
        Error = "'" + Text + "' is outside the range of " + f.Title + ": " + std::to_string(f.Min) + ".." +
                std::to_string(f.Max);
        return false;
    }
    return true;
}

uint16_t PasswordCRCOf(const std::string& Password)
{
    // The hash comes from TStoredSettings itself, so the dialog path and the loaded path give the
    // same value for one password.
    TStoredSettings s;
    s.Password = Password;
    return s.PasswordCRC();
}

// Rebinding the socket opens it; an unchanged value has nothing to rebind.
void SetDirectConnection(TCommunicator& Comm, bool Value)
{
    if (Comm.DirectConnection() != Value)
        Comm.SetDirectConnection(Value);
}

void SetDebugLogs(TWorkflowSession& Session, bool Value)
{
    // Both loggers follow the one switch; there is no setting for each alone.
    Session.Comm().SetLogToFile(Value);
    Session.MBXComm().OBusMBXTunneller().SetLogToFile(Value);
}

} // namespace

TStoredSettings CurrentSettings(TWorkflowSession& Session, const std::string& Password)
{
    TStoredSettings s;
    s.DirectConnection = Session.Comm().DirectConnection();
    s.CreateDebugLogs = Session.Comm().LogToFile();
    s.Password = Password;
    s.EthernetAdapterID = Session.EthernetAdapterID();
    s.SetCommSettings(Session.CommSettings());
    s.FastBlockTransfer = Session.MBXComm().FastBlockTransfer();
    s.ParallelSends = Session.ParallelSends();
    s.ModuleBusBitRate = Session.BusBitRate();
    return s;
}

void ApplyLoadedSettings(TWorkflowSession& Session, const TStoredSettings& Settings)
{
    Session.SetEthernetAdapterID(Settings.EthernetAdapterID);
    SetDebugLogs(Session, Settings.CreateDebugLogs);
    SetDirectConnection(Session.Comm(), Settings.DirectConnection);
    Session.Comm().SetPasswordCRC(Settings.PasswordCRC());
    Session.SetCommSettings(Settings.CommSettings());
    Session.MBXComm().SetFastBlockTransfer(Settings.FastBlockTransfer);
    Session.SetBusBitRate(Settings.ModuleBusBitRate);
    Session.SetParallelSends(Settings.ParallelSends);
}

// snTimeoutMBXSend breaks to the final return, so any value outside the enum also yields the
// TimeoutMBXSend text.
const std::string& SettingsNumberText(const TSettingsInput& Input, TSettingsNumber Field)
{
    switch (Field) {
    case TSettingsNumber::snTimeoutKorvoScan:
        return Input.TimeoutKorvoScan;
    case TSettingsNumber::snTimeoutMBXDetection:
        return Input.TimeoutMBXDetection;
    case TSettingsNumber::snTimeoutMBXInfo:
        return Input.TimeoutMBXInfo;
    case TSettingsNumber::snMaxRetryMBX:
        return Input.MaxRetryMBX;
    case TSettingsNumber::snTimeoutMBXSend:
        break;
    }
    return Input.TimeoutMBXSend;
}

TSettingsInput SettingsInputFrom(const TStoredSettings& Settings)
{
    TSettingsInput in;
    in.DirectConnection = Settings.DirectConnection;
    in.CreateDebugLogs = Settings.CreateDebugLogs;
    in.FastBlockTransfer = Settings.FastBlockTransfer;
    in.ParallelSends = Settings.ParallelSends;
    in.Password = Settings.Password;
    in.EthernetAdapterID = Settings.EthernetAdapterID;
    in.TimeoutKorvoScan = std::to_string(Settings.TimeoutKorvoScan);
    in.TimeoutMBXDetection = std::to_string(Settings.TimeoutMBXDetection);
    in.TimeoutMBXInfo = std::to_string(Settings.TimeoutMBXInfo);
    in.MaxRetryMBX = std::to_string(Settings.MaxRetryMBX);
    in.TimeoutMBXSend = std::to_string(Settings.TimeoutMBXSend);
    return in;
}

bool StrToInt32Strict(const std::string& Text, int32_t& Value)
{
    const char* first = Text.data();
    const char* last = first + Text.size();
    // from_chars takes a minus sign but no plus, no blanks and no base prefix: exactly what we accept.
    if (first == last || (Text[0] == '-' && Text.size() == 1))
        return false;
    int32_t v = 0;
    // Base 10 only. "12a" stops early (end != last) and "2147483648" gives result_out_of_range;
    // both are refused. "-5" gives -5.
    const auto [end, ec] = std::from_chars(first, last, v, 10);
    if (ec != std::errc() || end != last)
        return false;
    // Value is written only on success, so a failed conversion leaves the caller's variable as it
    // was.
    Value = v;
    return true;
}

std::string InvalidIntegerMessage(const std::string& Text)
{
    return "'" + Text + "' is not a valid integer value";
}

std::optional<TRangeRefusal> FindOutOfRange(const TSettingsInput& Input)
{
    for (int i = 0; i < SettingsNumberCount; ++i) {
        const std::string& text = SettingsNumberText(Input, TSettingsNumber(i));
        int32_t v = 0;
        std::string message;
        // A text that does not convert, such as "abc", is skipped here rather than reported. Only
        // a well-formed number outside its bounds returns a refusal, and the first such field in
        // table order wins.
        if (StrToInt32Strict(text, v) && !FieldValue(i, text, v, message))
            return TRangeRefusal{TSettingsNumber(i), message};
    }
    return std::nullopt;
}

TSettingsWrite WriteDialogSettings(TSettingsStore& Store, const TSettingsInput& Input, std::string& Error)
{
    Error.clear();
    // This runs before any other write, so a password that cannot be stored leaves the whole store
    // as it was.
    if (!Store.WritePassword(Input.Password, Error))
        return TSettingsWrite::swPasswordNotStored;
    Store.WriteBool("DirectConnection", Input.DirectConnection);
    Store.WriteBool("CreateDebugLogs", Input.CreateDebugLogs);
    Store.WriteBool("FastBlockTransfer", Input.FastBlockTransfer);
    // ParallelSends is clamped rather than refused: 0 is stored as 1, and anything above
    // MaxParallelSendsLimit is stored as that limit.
    Store.WriteInteger("ParallelSends", std::clamp<int32_t>(Input.ParallelSends, 1, MaxParallelSendsLimit));
    Store.WriteString("EthernetAdapterID", Input.EthernetAdapterID);
    TSettingsWrite result = TSettingsWrite::swDone;
    for (int i = 0; i < SettingsNumberCount; ++i) {
        int32_t v = 0;
        if (!FieldValue(i, SettingsNumberText(Input, TSettingsNumber(i)), v, Error)) {
            // Error already holds FieldValue's message. The loop stops, but Sync below still runs,
            // so the flags, the adapter and the earlier numbers stay written.
            result = TSettingsWrite::swNotANumber;
            break;
        }
        Store.WriteInteger(NumberFields()[size_t(i)].ValueName, v);
    }
    Store.Sync();
    return result;
}

bool ApplyDialogSettings(TWorkflowSession& Session, std::string& Password, const TSettingsInput& Input,
                         std::string& Error)
{
    Error.clear();
    Password = Input.Password;
    // The password and the switches take effect before any number is checked, so a refused number
    // does not undo them.
    Session.Comm().SetPasswordCRC(PasswordCRCOf(Password));
    SetDirectConnection(Session.Comm(), Input.DirectConnection);
    SetDebugLogs(Session, Input.CreateDebugLogs);
    Session.MBXComm().SetFastBlockTransfer(Input.FastBlockTransfer);
    Session.SetParallelSends(std::clamp<int32_t>(Input.ParallelSends, 1, MaxParallelSendsLimit));
    // A field that is refused stops there: the fields before it take effect, the later ones keep
    // their values.
    TCommSettings settings = Session.CommSettings();
    for (int i = 0; i < SettingsNumberCount; ++i) {
        int32_t v = 0;
        if (!FieldValue(i, SettingsNumberText(Input, TSettingsNumber(i)), v, Error)) {
            // Fields before the refused one are already copied into settings and take effect; the
            // refused one and all later ones keep the session's values.
            Session.SetCommSettings(settings);
            return false;
        }
        // Assigns through the member pointer, e.g. i = 3 sets settings.MaxRetryMBX.
        settings.*NumberFields()[size_t(i)].Setting = v;
    }
    Session.SetCommSettings(settings);
    // This is reached only when every number passed, and the communicator is opened again only
    // when the adapter actually changed.
    if (Input.EthernetAdapterID != Session.EthernetAdapterID()) {
        Session.SetEthernetAdapterID(Input.EthernetAdapterID);
        (void)Session.Comm().Open(Input.EthernetAdapterID); // a failed open shows at the next exchange
    }
    return true;
}
