#include "vars/uKorvoRead.h"

#include "vars/uCommunicationVars.h"
#include "vars/uGadgetVars.h"
#include "vars/uKorvoVars.h"

namespace {
constexpr int kReadAlcAttempts = 3;
}

TKorvoReader::TKorvoReader(TKorvo& Korvo)
    : fKorvo(Korvo),
      fKorvoVarList(std::make_unique<TKorvoVarList>()),
      fSelectedVarList(std::make_unique<TKorvoVarList>()),
      fWriteGadgetVarList(std::make_unique<TGadgetVarList>(false)),
      fReadGadgetVarList(std::make_unique<TGadgetVarList>(false))
{
}

TKorvoReader::~TKorvoReader()
{
    fWriteGadgetVarList->ClearWithoutFreeing();
    fReadGadgetVarList->ClearWithoutFreeing();
}

void TKorvoReader::SetError(const std::string& Text)
{
    fProgramState = TProgramState::psError;
    ErrorS = Text;
}

void TKorvoReader::AssignKorvoVarsToGadgetVars(TGadgetVarList& GadgetVarList)
{
    ::AssignKorvoVarsToGadgetVars(fKorvo.NAD(), *fKorvoVarList, *fSelectedVarList, GadgetVarList);
}

void TKorvoReader::CopyValuesToGadgetVars(TGadgetVarList& GadgetVarList)
{
    ::CopyValuesToGadgetVars(fKorvo.NAD(), *fSelectedVarList, GadgetVarList);
}

bool TKorvoReader::ReadVars()
{
    return ::ReadVars(fKorvo.Comm(), fSelectedVarList.get());
}

bool TKorvoReader::ReadALC()
{
    fAlcLoaded = false;
    fSelectedVarList->Clear();
    fKorvoVarList->Clear();
    std::unique_ptr<TMemoryStream> archive;
    bool read = false;
    for (int i = 0; i < kReadAlcAttempts && !read; ++i)
        read = fKorvo.Comm().ReadAlc(archive) && archive;
    if (!read)
        return false;
    if (!LoadAlcArchive(*fKorvoVarList, *archive, fKorvo.NAD()))
        return false;
    fAlcLoaded = true;
    return true;
}

void TKorvoReader::Read(TGadgetVarList& GadgetVarList)
{
    if (!CollectGadgetRequests(fKorvo.NAD(), GadgetVarList, *fReadGadgetVarList, *fWriteGadgetVarList))
        return;

    // Every cycle runs all its steps, so that each one checks the controller and its program
    // again (a record that stayed in psRun would never notice a new program).
    fProgramState = TProgramState::psSocketInit;

    if (fProgramState == TProgramState::psSocketInit) {
        if (fKorvo.Comm().Open(std::string()))
            fProgramState = TProgramState::psConnect;
        else
            SetError("Cannot open socket!");
    }
    if (fProgramState == TProgramState::psConnect) {
        fKorvo.SetPingOK(fKorvo.Comm().Connect());
        if (fKorvo.PingOK())
            fProgramState = TProgramState::psCheckCode;
        else
            SetError("PLC not responding!");
    }
    if (fProgramState == TProgramState::psCheckCode) {
        fProgramOK = fKorvo.Comm().CheckCode();
        if (fProgramOK)
            fProgramState = TProgramState::psCheckDate;
        else
            SetError("PLC has no program!");
    }
    if (fProgramState == TProgramState::psCheckDate) {
        const bool sameProgram = fKorvo.Comm().CheckDateNotChanged();
        if (sameProgram && fAlcLoaded) {
            fAlcOK = true; // the list read earlier stays
            fProgramState = TProgramState::psCheckPLCRun;
        } else {
            fProgramState = TProgramState::psReadAlc;
        }
    }
    if (fProgramState == TProgramState::psReadAlc) {
        // The load frees the variables the gadgets matched in earlier cycles.
        GadgetVarList.ClearKorvoVarReferencesByNAD(fKorvo.NAD());
        fAlcOK = ReadALC();
        if (fAlcOK)
            fProgramState = TProgramState::psCheckPLCRun;
        else
            SetError("ALC data not found!");
    }
    if (fProgramState == TProgramState::psCheckPLCRun) {
        fRunOK = fKorvo.Comm().CheckIfKorvoIsRunning();
        fProgramState = TProgramState::psRun;
    }
    if (fProgramState == TProgramState::psRun) {
        fWriteOK = WriteRequestedValues();
        AssignKorvoVarsToGadgetVars(*fReadGadgetVarList);
        if (ReadVars())
            CopyValuesToGadgetVars(*fReadGadgetVarList);
        else
            SetError("Error reading vars");
        // The cycle ran to its end, but a requested write did not happen: say so, without taking
        // back what the link and the reads achieved.
        if (!fWriteOK && fProgramState == TProgramState::psRun)
            ErrorS = "Error writing vars";
    }
    if (fProgramState == TProgramState::psError) {
        fProgramState = TProgramState::psSocketInit;
        fAlcOK = false;
        fRunOK = false;
        fWriteOK = false;
        fProgramOK = false;
        fKorvo.SetPingOK(false);
    }
}

bool TKorvoReader::WriteRequestedValues()
{
    ::AssignKorvoVarsToGadgetVars(fKorvo.NAD(), *fKorvoVarList, *fSelectedVarList, *fWriteGadgetVarList, true);
    const bool sent = fSelectedVarList->Count() == 0 || ::WriteVars(fKorvo.Comm(), fSelectedVarList.get());
    // A request is done only when its value went out: one without a variable, with a value its
    // variable's type refuses, or whose write failed stays requested, and the cycle says so.
    bool all = true;
    for (int i = 0; i < fWriteGadgetVarList->Count(); ++i) {
        TGadgetVar* g = fWriteGadgetVarList->Items(i);
        TVarValue value;
        if (sent && g->KorvoVar() && ConvertGadgetWriteValue(g->KorvoVar()->Typ(), g->WriteValue(), value))
            g->SetWriteReq(false);
        else
            all = false;
    }
    return all;
}

bool TKorvoReader::SyncRTCWithPC()
{
    return SyncRTCWithPC(platform::Now());
}

bool TKorvoReader::SyncRTCWithPC(const platform::TDateTime& At)
{
    std::unique_ptr<TGadgetVarList> clock =
        BuildRtcGadgetVarList(fKorvo.NAD(), At.Year, At.Month, At.Day, At.Hour, At.Minute, At.Second);
    try {
        Read(*clock);
    } catch (...) {
        fReadGadgetVarList->ClearWithoutFreeing();
        fWriteGadgetVarList->ClearWithoutFreeing();
        throw;
    }
    // A program without the clock variables has nothing to set: that is no success.
    bool allFound = true;
    for (int i = 0; i < clock->Count(); ++i)
        allFound = allFound && clock->Items(i)->KorvoVar() != nullptr;
    // The clock items are freed with their list: the selections must not keep them.
    fReadGadgetVarList->ClearWithoutFreeing();
    fWriteGadgetVarList->ClearWithoutFreeing();
    return fRunOK && fWriteOK && allFound;
}
