// What the program knows of one MBX module (its address, card information and shown status),
// and the list that groups such records.
#pragma once

#include "platform/DateTime.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class TMBXStatus : uint8_t {
    isEmpty = 0,
    isOK = 1,
    isError = 2,
    isDuplicate = 3,
    isUnreliable = 4,
    isUnsupported = 5,
    isWritingNewNAD = 6,
    isWriteOK = 7,
    isStartingFirmware = 8,
    isBootActive = 9,
    isSendingFirmware = 10,
    isSendingConfiguration = 11,
    isSplitting = 12,
    isCancelled = 13,
    isReadingFirmware = 14,
    isReadingConfiguration = 15,
    isNoConfiguration = 16,
    isNoFirmware = 17,
};

// Display text of each status, indexed by its value. The "%d" texts are patterns for the
// progress percentage.
inline constexpr std::array<std::string_view, 18> MBXStatusText = {
    "",
    "ok",
    "error",
    "duplicate",
    "unreliable",
    "unsupported",
    "sending new nad...",
    "sent ok",
    "starting firmware...",
    "bootloader",
    "sending %d",
    "sending %d",
    "splitting...",
    "cancelled",
    "reading %d",
    "reading...",
    "no configuration",
    "no firmware",
};

inline std::string_view MBXStatusTextOf(TMBXStatus Status)
{
    return MBXStatusText[static_cast<size_t>(Status)];
}

// Size of the card information answer LoadFromBytes decodes.
constexpr size_t MBXCardInfoSize = 24;

class TMBXDevice {
public:
    explicit TMBXDevice(int32_t ANad) : fNAD(ANad) {}

    // Decodes a card information answer: card id, code size, version, serial, transfer date,
    // scan frequency, power-on time; then judges the version and sets the status. Bytes missing
    // from a short buffer count as zero. Never fails.
    void LoadFromBytes(std::span<const uint8_t> buf);

    int32_t CardID() const { return fCardId; }
    void SetCardID(int32_t Value) { fCardId = Value; }
    uint16_t CodeSize() const { return fCodeSize; }
    uint16_t ScanFreq() const { return fScanFreq; }
    int32_t Serial() const { return fSerial; }
    // The module's own card information answered at least once: its serial, card and version are
    // what it reported, not defaults. A module whose serial is not known this way is never written.
    bool CardInfoKnown() const { return fCardInfoKnown; }
    // The zero value means no (valid) date.
    const platform::TDateTime& TransferDate() const { return fTransferDate; }
    void SetTransferDate(const platform::TDateTime& Value) { fTransferDate = Value; }
    uint32_t PowerOnTime() const { return fPowerOnTime; }
    const std::string& Version() const { return fVersion; }
    void SetVersion(const std::string& Value) { fVersion = Value; }
    int32_t NAD() const { return fNAD; }
    void SetNAD(int32_t Value) { fNAD = Value; }
    // 0 = no new NAD.
    int32_t NewNAD() const { return fNewNAD; }
    void SetNewNAD(int32_t Value) { fNewNAD = Value; }
    TMBXStatus Status() const { return fStatus; }
    void SetStatus(TMBXStatus Value) { fStatus = Value; }
    int32_t MessageCount() const { return fMessageCount; }
    void SetMessageCount(int32_t Value) { fMessageCount = Value; }
    bool Duplicate() const { return fDuplicate; }
    void SetDuplicate(bool Value) { fDuplicate = Value; }
    bool VersionSupported() const { return fVersionSupported; }
    void SetVersionSupported(bool Value) { fVersionSupported = Value; }
    bool BootloaderActive() const { return fBootloaderActive; }
    void SetBootloaderActive(bool Value) { fBootloaderActive = Value; }

    // Only these module types take a configuration file.
    bool CanAcceptConfig() const { return fCardId == 29 || fCardId == 35 || fCardId == 107; }

private:
    int32_t fCardId = -1;
    uint16_t fCodeSize = 0;
    uint16_t fScanFreq = 0;
    int32_t fSerial = 0;
    platform::TDateTime fTransferDate;
    uint32_t fPowerOnTime = 0;
    std::string fVersion;
    int32_t fNAD = 0;
    int32_t fNewNAD = 0;
    TMBXStatus fStatus = TMBXStatus::isEmpty;
    int32_t fMessageCount = 0;
    bool fDuplicate = false;
    bool fVersionSupported = true;
    bool fBootloaderActive = false;
    bool fCardInfoKnown = false;
};

// An ordered list of module records. Clear (and the destructor) destroys the records it holds;
// a list that borrows records owned elsewhere must be emptied with ClearWithoutFreeing.
class TMBXDeviceList {
public:
    TMBXDeviceList() = default;
    ~TMBXDeviceList() { Clear(); }
    TMBXDeviceList(const TMBXDeviceList&) = delete;
    TMBXDeviceList& operator=(const TMBXDeviceList&) = delete;

    const std::vector<TMBXDevice*>& List() const { return fList; }
    int Count() const { return int(fList.size()); }

    // Appends and returns the index; -1 (nothing added) for no record.
    int Add(TMBXDevice* AItem);
    // Inserts before AIndex (0..Count); false, nothing inserted, otherwise or for no record.
    bool Insert(int AIndex, TMBXDevice* AItem);
    // Forgets the reference at the index (out of range: nothing); the record is not destroyed.
    void Delete(int AIndex);
    // Forgets the reference and returns its former index, or -1; the record is not destroyed.
    int Remove(TMBXDevice* AItem);
    int IndexOf(const TMBXDevice* AItem) const;
    // Creates a record for the NAD, appends it and returns its index.
    int AddByNad(int32_t ANad);
    // The first record with that NAD, or none.
    TMBXDevice* FindByNAD(int32_t ANad) const;
    bool AtLeastOneModuleHasNewNAD() const;
    // Compare returns < 0 when its first record goes before the second.
    void Sort(const std::function<int(const TMBXDevice*, const TMBXDevice*)>& Compare);

    void Clear();
    void ClearWithoutFreeing() { fList.clear(); }

    // The record at the index, or none when the index is out of range.
    TMBXDevice* Items(int AIndex) const;
    TMBXDevice* operator[](int AIndex) const { return Items(AIndex); }

private:
    std::vector<TMBXDevice*> fList;
};
