#include "session/SessionHistory.h"

#include "modulebus/uMBXBlockWriter.h"
#include "modulebus/uMBXComm.h"
#include "session/LoadedFiles.h"
#include "session/ModuleTable.h"

#include <algorithm>
#include <utility>

std::string HistoryStatusOf(TMBXStatus Status)
{
    switch (Status) {
    case TMBXStatus::isOK: return "ok";
    case TMBXStatus::isCancelled: return "cancelled";
    case TMBXStatus::isNoFirmware: return "no firmware";
    case TMBXStatus::isNoConfiguration: return "no configuration";
    default: return "error";
    }
}

// ---- records ----

std::string TSessionHistory::KorvoIP() const
{
    return fComm.OBusMBXTunneller().Comm().KorvoIP();
}

THistoryRecord TSessionHistory::ModuleRecord(THistoryOperation Operation, const TMBXDevice& Device) const
{
    THistoryRecord r = NewHistoryRecord(Operation);
    r.ControllerNAD = fChosenKorvo;
    r.ControllerIP = KorvoIP();
    r.ModuleNADBefore = Device.NAD();
    r.Serial = Device.Serial();
    r.CardID = Device.CardID();
    r.CardName = CardIdToName(Device.CardID());
    r.VersionBefore = Device.Version();
    return r;
}

void TSessionHistory::EndFromModule(THistoryRecord& Record, const TMBXDevice& Device) const
{
    if (Record.ControllerIP.empty())
        Record.ControllerIP = KorvoIP();
    Record.ModuleNADAfter = Device.NAD();
    Record.VersionAfter = Device.Version();
    std::string detail = fTable.StatusDetail(&Device);
    // The detail names the module ("module NAD 5: ..."); the record has its own NAD columns.
    if (const size_t colon = detail.find(": "); colon != std::string::npos && detail.rfind("module NAD ", 0) == 0)
        detail.erase(0, colon + 2);
    EndHistoryRecord(Record, HistoryStatusOf(Device.Status()), detail);
}

void TSessionHistory::SetFile(THistoryRecord& Record, const std::string& Name, const TMemoryStream* Bytes) const
{
    Record.FileName = Name;
    if (!Bytes)
        return;
    Record.FileSize = int64_t(Bytes->Size());
    Record.Sha256 = Sha256Hex(Bytes->Memory(), Bytes->Size());
}

int64_t TSessionHistory::Begin(const THistoryRecord& Record)
{
    return fRecorder ? fRecorder->BeginModule(Record) : 0;
}

void TSessionHistory::End(int64_t Key, const THistoryRecord& Record)
{
    if (fRecorder)
        fRecorder->EndModule(Key, Record);
}

// ---- the send run ----

void TSessionHistory::SendStarted(const TMBXDevice* Device, int32_t NewNAD, bool Firmware, bool Configuration,
                                  bool SendNewNAD)
{
    if (!fRecorder || !Device)
        return;
    std::vector<TOpen>& open = fOpen[Device];
    open.clear();
    const auto add = [&](THistoryOperation Operation, const std::string& File, const TMemoryStream* Bytes) {
        TOpen o;
        o.Record = ModuleRecord(Operation, *Device);
        SetFile(o.Record, File, Bytes);
        o.Key = Begin(o.Record);
        open.push_back(std::move(o));
    };
    // The firmware's header carries the new NAD: then no write of its own.
    if (Firmware)
        add(THistoryOperation::hoFirmware, fFiles.FirmwareFileName(), fFiles.Firmware());
    if (Configuration)
        add(THistoryOperation::hoConfiguration, fFiles.ConfigurationFileName(), fFiles.Configuration());
    if (SendNewNAD && NewNAD != 0 && !Firmware)
        add(THistoryOperation::hoNewNAD, {}, nullptr);
}

void TSessionHistory::TransferEnded(const TMBXDevice* Device, const TMBXBlockWriter& Writer)
{
    auto it = fOpen.find(Device);
    if (it == fOpen.end())
        return;
    for (TOpen& o : it->second)
        if (!o.Transferred) {
            o.Transferred = true;
            o.TransferOk = Writer.Ok();
            o.TransferCancelled = Writer.Canceled();
            o.Record.BlocksWritten = Writer.BlocksWritten();
            o.Record.BlockRetries = Writer.Retries();
            return;
        }
}

// A write that failed itself ends with its own result; one that went well, or never started
// because an earlier step failed, ends with the module's.
void TSessionHistory::SendEnded(const TMBXDevice* Device, const std::string& ConfirmedVersion)
{
    auto it = fOpen.find(Device);
    if (it == fOpen.end())
        return;
    for (TOpen& o : it->second) {
        EndFromModule(o.Record, *Device);
        if (o.Transferred && !o.TransferOk)
            o.Record.Status = o.TransferCancelled ? "cancelled" : "error";
        if (o.Record.Operation == THistoryOperation::hoFirmware)
            o.Record.VersionAfter = o.Record.Status == "ok" ? ConfirmedVersion : std::string();
        End(o.Key, o.Record);
    }
    fOpen.erase(it);
}

void TSessionHistory::EndAll(const std::string& Reason)
{
    for (auto& [device, open] : fOpen)
        for (TOpen& o : open) {
            EndHistoryRecord(o.Record, "error", Reason);
            End(o.Key, o.Record);
        }
    fOpen.clear();
}

// ---- read-back, verify, split ----

TSessionHistory::TScope::TScope(TSessionHistory& History, THistoryRecord Record, const TMBXDevice* Device)
    : fH(&History), fR(std::move(Record)), fDevice(Device)
{
    if (!fH->fRecorder) {
        fH = nullptr;
        return;
    }
    if (fR.Operation == THistoryOperation::hoSplit)
        for (const TMBXDevice* d : fH->fTable.Modules().List())
            fNADsBefore.push_back(d->NAD());
    fKey = fH->Begin(fR);
}

TSessionHistory::TScope::TScope(TScope&& Other) noexcept
    : fH(std::exchange(Other.fH, nullptr)), fR(std::move(Other.fR)), fKey(Other.fKey), fDevice(Other.fDevice),
      fSavedFile(std::move(Other.fSavedFile)), fNADsBefore(std::move(Other.fNADsBefore)), fSplitSent(Other.fSplitSent)
{
}

TSessionHistory::TScope::~TScope()
{
    if (!fH)
        return;
    try {
        if (fR.Operation == THistoryOperation::hoSplit) {
            EndSplit();
        } else {
            fH->EndFromModule(fR, *fDevice);
            // The file a read-back saved, when the module ended well.
            if (fR.Operation != THistoryOperation::hoVerify && fR.Status == "ok")
                fR.FileName = fSavedFile;
        }
        fH->End(fKey, fR);
    } catch (...) {
        // A record is never worth a failed run.
    }
}

void TSessionHistory::TScope::Read(const TMemoryStream* Bytes)
{
    if (fH)
        fH->SetFile(fR, {}, Bytes);
}

void TSessionHistory::TScope::Saved(const std::string& File)
{
    fSavedFile = File;
}

void TSessionHistory::TScope::SplitSent(bool Done, bool Cancelled)
{
    if (!fH)
        return;
    fSplitSent = true;
    std::string detail = fH->fTable.StatusDetail(fDevice);
    if (const size_t colon = detail.find(": "); colon != std::string::npos)
        detail.erase(0, colon + 2);
    EndHistoryRecord(fR, Done ? "ok" : Cancelled ? "cancelled" : "error", detail);
}

// The NADs the scan after the split found that were not in the table before: where the modules
// went. A module that kept the shared NAD (an old one takes NAD 0) shows in the reason.
void TSessionHistory::TScope::EndSplit()
{
    if (!fSplitSent)
        EndHistoryRecord(fR, "error", "the split ended before it was sent");
    if (fR.Status != "ok")
        return;
    std::vector<int32_t> fresh;
    bool sharedStays = false;
    for (const TMBXDevice* d : fH->fTable.Modules().List()) {
        sharedStays = sharedStays || d->NAD() == fR.ModuleNADBefore;
        if (std::find(fNADsBefore.begin(), fNADsBefore.end(), d->NAD()) == fNADsBefore.end())
            fresh.push_back(d->NAD());
    }
    std::sort(fresh.begin(), fresh.end());
    if (fresh.size() == 1)
        fR.ModuleNADAfter = fresh.front();
    std::string text;
    for (int32_t nad : fresh)
        text += (text.empty() ? "" : ", ") + std::to_string(nad);
    fR.Reason = fresh.empty() ? "no module answers under a new NAD"
                              : "modules now answer under NAD " + text;
    if (sharedStays)
        fR.Reason += "; NAD " + std::to_string(fR.ModuleNADBefore) + " still answers";
}

TSessionHistory::TScope TSessionHistory::ReadStarted(const TMBXDevice& Device, bool Configuration)
{
    return TScope(*this,
                  ModuleRecord(Configuration ? THistoryOperation::hoReadConfiguration : THistoryOperation::hoReadFirmware,
                               Device),
                  &Device);
}

// The record names the firmware file compared with, and its image as a send writes it (the same
// hash as the send's record), so that a verify is found beside the write it confirms.
TSessionHistory::TScope TSessionHistory::VerifyStarted(const TMBXDevice& Device)
{
    THistoryRecord r = ModuleRecord(THistoryOperation::hoVerify, Device);
    SetFile(r, fFiles.FirmwareFileName(), fFiles.Firmware());
    return TScope(*this, std::move(r), &Device);
}

TSessionHistory::TScope TSessionHistory::SplitStarted(const TMBXDevice& Device)
{
    return TScope(*this, ModuleRecord(THistoryOperation::hoSplit, Device), &Device);
}
