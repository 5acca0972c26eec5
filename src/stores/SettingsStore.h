// The per-user settings store: the program's key in the registry (an INI file under the user's
// config folder on Linux), typed reads that refuse a value of the wrong type, the communication
// settings, and the O-bus password kept under a per-user key so that it is never stored in clear.
#pragma once

#include "link/uCommSettings.h"
#include "platform/Exceptions.h"

#include <cstdint>
#include <memory>
#include <string>

class QSettings;

// A stored value whose type is not the one read ("Invalid data type for '%s'").
class ERegistryException : public EKorvoError {
public:
    using EKorvoError::EKorvoError;
};

// The communication values of the Settings dialog, with the built-in defaults.
struct TStoredSettings {
    bool DirectConnection = false;
    bool CreateDebugLogs = false;
    std::string Password;            // the O-bus password in clear, only ever in memory
    std::string EthernetAdapterID;   // empty: the default adapter
    int32_t TimeoutKorvoScan;
    int32_t TimeoutMBXDetection;
    int32_t TimeoutMBXInfo;
    int32_t TimeoutMBXSend;
    int32_t MaxRetryMBX;
    // A block's frames sent together (TMBXCommunicator::FastBlockTransfer); off keeps the modules' pacing.
    bool FastBlockTransfer = false;
    // Modules the send run writes at once (1: one after the other), and the module bus's bit rate
    // that limits it.
    int32_t ParallelSends = 1;
    int32_t ModuleBusBitRate = 100000;

    TStoredSettings();
    // The password's hash as the controller communicator sends it.
    uint16_t PasswordCRC() const;
    // The time-outs and the retry count, as a session takes them; and back from one.
    TCommSettings CommSettings() const;
    void SetCommSettings(const TCommSettings& Value);
};

class TSettingsStore {
public:
    static constexpr const char* Organization = "Ardentia";
    static constexpr const char* Application = "KorvoMBXManager";
    // Marks a protected password value: the mark, then base64 of nonce and cipher text.
    static constexpr const char* ProtectedMark = "enc1:";
    static constexpr const char* KeyFileName = "KorvoMBXManager.key";

    TSettingsStore();
    ~TSettingsStore();
    TSettingsStore(const TSettingsStore&) = delete;
    TSettingsStore& operator=(const TSettingsStore&) = delete;

    // True when anything at all is stored under the program's key.
    bool KeyExists() const;
    bool ValueExists(const std::string& Name) const;

    // Typed reads of a value that exists. A value of another type raises ERegistryException with
    // "Invalid data type for '<Name>'". Integers are 32-bit signed; booleans are integers, non-zero
    // meaning true.
    int32_t ReadInteger(const std::string& Name) const;
    bool ReadBool(const std::string& Name) const;
    std::string ReadString(const std::string& Name) const;

    void WriteInteger(const std::string& Name, int32_t Value);
    void WriteBool(const std::string& Name, bool Value);
    void WriteString(const std::string& Name, const std::string& Value);

    // "OBusPass": a protected value is opened with the user's key; any other text is a password
    // stored in clear by an earlier installation and is used as it is. False, with Error set and
    // Password empty, when a protected value cannot be opened (key file lost or replaced, value
    // damaged). Raises ERegistryException for a value of the wrong type.
    bool ReadPassword(std::string& Password, std::string& Error) const;
    // Stores the protected form (an empty password is stored empty). The key file is created on
    // first use. False, with Error set and nothing stored, when no key can be had.
    bool WritePassword(const std::string& Password, std::string& Error);

    // Reads what exists, in the order the program has always loaded it: "EthernetAdapterID",
    // "CreateDebugLogs", "DirectConnection", "OBusPass", "TimeoutKorvoScan", "TimeoutMBXDetection",
    // "TimeoutMBXInfo", "MaxRetryMBX", "TimeoutMBXSend", then "FastBlockTransfer", "ParallelSends" and "ModuleBusBitRate". Missing values
    // keep what Settings holds. A value of the wrong type stops the loading there (the later values
    // keep theirs); a protected password that cannot be opened leaves the password empty, and a
    // number outside its range (CommSettingRange) is not taken; the loading goes on after both.
    // False, with the message (one line per value) in Error, in all three cases.
    bool LoadCommSettings(TStoredSettings& Settings, std::string& Error) const;
    // Writes all ten values in the dialog's order ("FastBlockTransfer" after "CreateDebugLogs"). False, with Error set, when the password
    // cannot be protected; the values before it are written then, the later ones not.
    bool SaveCommSettings(const TStoredSettings& Settings, std::string& Error);

    void Sync();
    // Where the key file lives: the user's config folder + "/Ardentia/".
    static std::string KeyFilePath();
    // The underlying store, for the window placement and column widths of the desktop program.
    QSettings& Settings() { return *fSettings; }

private:
    std::unique_ptr<QSettings> fSettings;
};

// The range each stored number may take (time-outs 0..600000 ms, retries 0..100); false for a name
// that is not one of the five communication numbers.
bool CommSettingRange(const std::string& Name, int32_t& Min, int32_t& Max);

// The protected form of a password and back, with an explicit 32-byte key (the store uses the
// user's key file). Open fails for a text without the mark or one that does not decrypt.
std::string ProtectPassword(const std::string& Password, const uint8_t* Key);
bool OpenProtectedPassword(const std::string& Stored, const uint8_t* Key, std::string& Password);
bool IsProtectedPassword(const std::string& Stored);
