// The variable side of one controller record: its variable list loaded from the allocation file,
// the copies chosen for a read cycle, the read cycle itself (with the gadget variables' writes) and
// the clock sync. The record (link/uKorvo.h) keeps who the controller is and how to reach it.
#pragma once

#include "link/uKorvo.h"
#include "platform/DateTime.h"

#include <cstdint>
#include <memory>
#include <string>

class TKorvoVarList;
class TGadgetVarList;

enum class TProgramState : uint8_t {
    psInit = 0, psSocketInit, psConnect, psCheckCode, psReadAlc, psCheckPLCRun, psSendParam, psRun, psCheckDate, psError
};

class TKorvoReader {
public:
    // Reads through Korvo's communicator and keeps its PingOK; Korvo must outlive the reader.
    explicit TKorvoReader(TKorvo& Korvo);
    ~TKorvoReader();
    TKorvoReader(const TKorvoReader&) = delete;
    TKorvoReader& operator=(const TKorvoReader&) = delete;

    TKorvo& Korvo() { return fKorvo; }
    bool RunOK() const { return fRunOK; }
    bool AlcOK() const { return fAlcOK; }
    bool ProgramOK() const { return fProgramOK; }
    // Every write request of the last cycle was written.
    bool WriteOK() const { return fWriteOK; }
    TProgramState ProgramState() const { return fProgramState; }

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

private:
    void SetError(const std::string& Text);
    // The psRun step's writes: the write requests of the cycle's gadgets go out in one batch; true
    // when every one of them was written (and so cleared).
    bool WriteRequestedValues();

    TKorvo& fKorvo;
    std::unique_ptr<TKorvoVarList> fKorvoVarList;
    std::unique_ptr<TKorvoVarList> fSelectedVarList;
    std::unique_ptr<TGadgetVarList> fWriteGadgetVarList; // borrows its items
    std::unique_ptr<TGadgetVarList> fReadGadgetVarList;  // borrows its items
    TProgramState fProgramState = TProgramState::psInit;
    bool fAlcOK = false;
    bool fRunOK = false;
    bool fProgramOK = false;
    bool fWriteOK = false;
    // True while fKorvoVarList holds the complete list of the program whose transfer date the
    // communicator last saw; a failed or interrupted load leaves it false so the next cycle
    // loads again even though the date has not changed since.
    bool fAlcLoaded = false;
};
