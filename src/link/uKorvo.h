// A Korvo controller found on the network, and the list of them the main window fills after a scan.
#pragma once

#include "link/uCommunication.h"
#include "platform/DateTime.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// The controller's variables and the gadget variables that refer to them. They build on this link
// layer, so the record only names them here; the record's variable operations are implemented with
// them in vars/uKorvoRead.cpp, which also holds the constructor and destructor (the owned lists
// must be complete types there).
class TKorvoVarList;
class TGadgetVarList;

enum class TProgramState : uint8_t {
    psInit = 0, psSocketInit, psConnect, psCheckCode, psReadAlc, psCheckPLCRun, psSendParam, psRun, psCheckDate, psError
};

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
    bool RunOK() const { return fRunOK; }
    bool AlcOK() const { return fAlcOK; }
    bool ProgramOK() const { return fProgramOK; }
    bool PingOK() const { return fPingOK; }
    // Every write request of the last cycle was written.
    bool WriteOK() const { return fWriteOK; }
    TPLCStatus PLCStatus() const { return fPLCStatus; }
    TSysStatus SystemStatus() const { return fSystemStatus; }
    TProgramState ProgramState() const { return fProgramState; }
    // The program's transfer date in the user's formats; empty when none is known.
    std::string ProgramDate() const;
    TCommunicator& Comm() { return *fComm; }

    // The controller's variables, loaded from its allocation file by ReadALC. Gadget variables
    // that matched a variable of it lose that variable when the list is reloaded or cleared, and
    // find it again in their next read cycle.
    TKorvoVarList& KorvoVarList() { return *fKorvoVarList; }
    const TKorvoVarList& KorvoVarList() const { return *fKorvoVarList; }
    // Copies of the variables chosen for the last read cycle.
    const TKorvoVarList& SelectedVarList() const { return *fSelectedVarList; }

    // Matches the gadget variables of this controller to its variables (applying pending write
    // values) and puts a copy of every matched variable into the selected list.
    void AssignKorvoVarsToGadgetVars(TGadgetVarList& GadgetVarList);
    // Hands the values of the selected copies back to the gadget variables' variables.
    void CopyValuesToGadgetVars(TGadgetVarList& GadgetVarList);
    // One read cycle: open, connect, check the program, load the allocation file when the program
    // changed, write the requested values, read the requested values. Failures end in ErrorS and
    // the flags. A write request that could not be written (no variable, a value its type refuses,
    // a failed write) keeps its WriteReq; the cycle still reads, then leaves WriteOK false and
    // ErrorS "Error writing vars". A malformed allocation text raises EAlcParseError.
    void Read(TGadgetVarList& GadgetVarList);
    // Loads the variable list from the controller's allocation file (three attempts to read it).
    bool ReadALC();
    // Reads the values of the selected variables from the controller.
    bool ReadVars();
    // Sets the controller's clock to the PC's local date and time (or to the one given) through its
    // clock variables; the result is RunOK of the cycle that wrote them.
    bool SyncRTCWithPC();
    bool SyncRTCWithPC(const platform::TDateTime& At);

    std::string ErrorS;

protected:
    void SetError(const std::string& Text);

    int32_t fNAD = -1;
    std::unique_ptr<TKorvoVarList> fKorvoVarList;
    std::unique_ptr<TKorvoVarList> fSelectedVarList;
    std::unique_ptr<TGadgetVarList> fWriteGadgetVarList; // borrows its items
    std::unique_ptr<TGadgetVarList> fReadGadgetVarList;  // borrows its items
    TPLCStatus fPLCStatus = TPLCStatus::psNone;
    TSysStatus fSystemStatus = TSysStatus::ssNone;
    TProgramState fProgramState = TProgramState::psInit;
    bool fAlcOK = false;
    bool fRunOK = false;
    bool fProgramOK = false;
    bool fPingOK = false;
    bool fWriteOK = false;
    std::string fPassword;
    std::unique_ptr<TCommunicator> fComm;

private:
    // The psRun step's writes: the write requests of the cycle's gadgets go out in one batch; true
    // when every one of them was written (and so cleared).
    bool WriteRequestedValues();

    // True while fKorvoVarList holds the complete list of the program whose transfer date the
    // communicator last saw; a failed or interrupted load leaves it false so the next cycle
    // loads again even though the date has not changed since.
    bool fAlcLoaded = false;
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
