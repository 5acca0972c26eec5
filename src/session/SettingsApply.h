// Putting the communication settings into effect, one code path for both front ends: the order in
// which loaded values take effect, the order in which the Settings dialog's values are written to the
// store and then applied, the strict number conversion of the dialog's fields, the range each number
// may take, and re-opening the controller communicator on a newly chosen adapter.
#pragma once

#include "stores/SettingsStore.h"

#include <cstdint>
#include <optional>
#include <string>

class TWorkflowSession;

// The values in effect now: the password the front end keeps in memory, the session's adapter and
// link switches, and its time-outs and retry count.
TStoredSettings CurrentSettings(TWorkflowSession& Session, const std::string& Password);

// Loaded settings into effect, in the order they are read: the adapter (nothing is opened; the next
// controller scan binds to it), the debug logs of the controller communicator and of the CAN tunnel,
// the direct connection (the socket is rebound only when the value changes), the password's hash,
// then the time-outs and the retry count, and the module communicator's fast block transfer.
void ApplyLoadedSettings(TWorkflowSession& Session, const TStoredSettings& Settings);

// The Settings dialog's values as the user left them; the numbers are still the texts typed.
struct TSettingsInput {
    bool DirectConnection = false;
    bool CreateDebugLogs = false;
    // "Fast block transfer": needs module boot loaders that take a block's frames back to back.
    bool FastBlockTransfer = false;
    // "Send to up to N modules at once" (1..MaxParallelSends of the stored bus bit rate).
    int32_t ParallelSends = 1;
    std::string Password;
    std::string EthernetAdapterID;
    std::string TimeoutKorvoScan;
    std::string TimeoutMBXDetection;
    std::string TimeoutMBXInfo;
    std::string MaxRetryMBX;
    std::string TimeoutMBXSend;
};

// The dialog's number fields, in the order they are written and applied.
enum class TSettingsNumber : uint8_t {
    snTimeoutKorvoScan = 0,
    snTimeoutMBXDetection = 1,
    snTimeoutMBXInfo = 2,
    snMaxRetryMBX = 3,
    snTimeoutMBXSend = 4,
};
inline constexpr int SettingsNumberCount = 5;

const std::string& SettingsNumberText(const TSettingsInput& Input, TSettingsNumber Field);
// The input's fields as text from numbers (the dialog is filled so).
TSettingsInput SettingsInputFrom(const TStoredSettings& Settings);

// A whole decimal 32-bit signed integer (an optional minus sign, then digits) and nothing else.
bool StrToInt32Strict(const std::string& Text, int32_t& Value);
// "'<Text>' is not a valid integer value"
std::string InvalidIntegerMessage(const std::string& Text);

// The first number field that converts but lies outside the range the program accepts, with the
// message that says so. A field that does not convert at all is left to the write and apply below,
// which refuse an out-of-range field as well (with the same message).
struct TRangeRefusal {
    TSettingsNumber Field;
    std::string Message;
};
std::optional<TRangeRefusal> FindOutOfRange(const TSettingsInput& Input);

enum class TSettingsWrite : uint8_t {
    swDone,              // all nine values written
    swNotANumber,        // stopped at a number field that does not convert or lies outside its range;
                         // the values before it are written
    swPasswordNotStored, // the password cannot be protected; nothing is written
};
// The dialog's values into the store: "DirectConnection", "CreateDebugLogs", "FastBlockTransfer",
// "ParallelSends",
// "OBusPass" (protected), "EthernetAdapterID", "TimeoutKorvoScan", "TimeoutMBXDetection", "TimeoutMBXInfo", "MaxRetryMBX",
// "TimeoutMBXSend". The password is protected first, so a failure there leaves the store untouched.
// Error holds the message for the user unless swDone.
TSettingsWrite WriteDialogSettings(TSettingsStore& Store, const TSettingsInput& Input, std::string& Error);

// The confirmed dialog's values into effect: Password and the communicator's password hash, the
// direct connection (rebound only when it changes), the debug logs of the communicator and of the
// CAN tunnel, fast block transfer, the modules sent to at once, the five numbers in field order, and last the adapter: when it
// differs from the session's, the session takes it and the controller communicator is re-opened on
// it at once. A number that does not convert or lies outside its range stops there (the later
// numbers and the adapter keep their values); false with the message in Error then.
bool ApplyDialogSettings(TWorkflowSession& Session, std::string& Password, const TSettingsInput& Input,
                         std::string& Error);
