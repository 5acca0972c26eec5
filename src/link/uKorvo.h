// A Korvo controller found on the network, and the list of them the main window fills after a scan.
// The controller's variables and their read cycle build on this layer: TKorvoReader holds them.
#pragma once

#include "link/uCommunication.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TKorvo {
public:
    TKorvo();
    explicit TKorvo(int32_t aNAD);
    virtual ~TKorvo();
    TKorvo(const TKorvo&) = delete;
    TKorvo& operator=(const TKorvo&) = delete;

    int32_t NAD() const { return fNAD; }
    void SetNAD(int32_t Value);
    std::string IP() const { return fComm->KorvoIP(); }
    void SetIP(const std::string& Value) { fComm->SetKorvoIP(Value); }
    const std::string& Password() const { return fPassword; }
    void SetPassword(const std::string& Value);
    // The controller answered the last connect made for it (a variable read cycle's).
    bool PingOK() const { return fPingOK; }
    void SetPingOK(bool Value) { fPingOK = Value; }
    TPLCStatus PLCStatus() const { return fPLCStatus; }
    TSysStatus SystemStatus() const { return fSystemStatus; }
    // The program's transfer date in the user's formats; empty when none is known.
    std::string ProgramDate() const;
    TCommunicator& Comm() { return *fComm; }

protected:
    int32_t fNAD = -1;
    TPLCStatus fPLCStatus = TPLCStatus::psNone;
    TSysStatus fSystemStatus = TSysStatus::ssNone;
    bool fPingOK = false;
    std::string fPassword;
    std::unique_ptr<TCommunicator> fComm;
};

// Text of a packed MS-DOS date and time; empty for 0 or negative values and for values that are
// not a valid date and time. The time is left out when it is exactly midnight.
std::string DosDateTimeText(int32_t Packed);

class TKorvoList {
public:
    TKorvoList() = default;
    virtual ~TKorvoList() { Clear(); }
    TKorvoList(const TKorvoList&) = delete;
    TKorvoList& operator=(const TKorvoList&) = delete;

    int Count() const { return static_cast<int>(FItems.size()); }
    int Add(TKorvo* AItem);
    int AddNewKorvoByNAD(int32_t ANAD);
    TKorvo* GetItem(int Index) const;
    TKorvo* GetByNAD(int32_t NAD) const;
    int IndexOf(const TKorvo* AItem) const;
    int Remove(TKorvo* AItem);
    void Clear();
    void ClearWithoutFreeing() { FItems.clear(); }
    void Sort(const std::function<int(const TKorvo*, const TKorvo*)>& Compare);

private:
    std::vector<TKorvo*> FItems; // owned
};
