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
    case TMBXStatus::isOK: return historystatus::Ok;
    case TMBXStatus::isCancelled: return historystatus::Cancelled;
    case TMBXStatus::isNoFirmware: return historystatus::NoFirmware;
    case TMBXStatus::isNoConfiguration: return historystatus::NoConfiguration;
    default: return historystatus::Error;
    }
}

// ---- records ----

std::string TSessionHistory::KorvoIP() const
{
    return fComm.OBusMBXTunneller().Comm().KorvoIP();
}

namespace {
// The module's identity is what its own card information said; without an answer the record has no
// serial (it is found by controller and NAD) and no card or version.
void SetIdentity(THistoryRecord& Record, const TMBXDevice& Device)
{
    if (!Device.CardInfoKnown())
        return;
    Record.Serial = Device.Serial();
    Record.CardID = Device.CardID();
    Record.CardName = CardIdToName(Device.CardID());
    Record.VersionBefore = Device.Version();
}
} // namespace

THistoryRecord TSessionHistory::ModuleRecord(THistoryOperation Operation, const TMBXDevice& Device) const
{
    THistoryRecord r = NewHistoryRecord(Operation);
    r.ControllerNAD = fChosenKorvo;
    r.ControllerIP = KorvoIP();
    r.ModuleNADBefore = Device.NAD();
    SetIdentity(r, Device);
    return r;
}

// No version after: only a firmware write that went well has one, the version the module confirmed
// (SendEnded).
void TSessionHistory::EndFromModule(THistoryRecord& Record, const TMBXDevice& Device) const
{
    if (Record.ControllerIP.empty())
        Record.ControllerIP = KorvoIP();
    if (!Record.Serial)
        SetIdentity(Record, Device);
    Record.ModuleNADAfter = Device.NAD();
    EndHistoryRecord(Record, HistoryStatusOf(Device.Status()), ModuleDetail(Device));
}

// The detail names the module ("module NAD 5: ..."); the record has its own NAD columns.
std::string TSessionHistory::ModuleDetail(const TMBXDevice& Device) const
{
    std::string detail = fTable.StatusDetail(&Device);
    if (const size_t colon = detail.find(": "); colon != std::string::npos && detail.rfind("module NAD ", 0) == 0)
        detail.erase(0, colon + 2);
    return detail;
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
            o.Record.Status = o.TransferCancelled ? historystatus::Cancelled : historystatus::Error;
        if (o.Record.Operation == THistoryOperation::hoFirmware && o.Record.Status == historystatus::Ok)
            o.Record.VersionAfter = ConfirmedVersion;
        End(o.Key, o.Record);
    }
    fOpen.erase(it);
}

void TSessionHistory::EndAll(const std::string& Reason)
{
    for (auto& [device, open] : fOpen)
        for (TOpen& o : open) {
            EndHistoryRecord(o.Record, historystatus::Error, Reason);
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
            return;
        }
        fH->EndFromModule(fR, *fDevice);
        // The file a read-back saved, when the module ended well.
        if (fR.Operation != THistoryOperation::hoVerify && fR.Status == historystatus::Ok)
            fR.FileName = fSavedFile;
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
    EndHistoryRecord(fR, Done ? historystatus::Ok : Cancelled ? historystatus::Cancelled : historystatus::Error,
                     fH->ModuleDetail(*fDevice));
}

// The modules that answer after the split: those under NADs the table did not have before, and one
// that kept the shared NAD (an old one takes NAD 0). Each gets a record of its own, with its serial
// and the NAD it has now; the record begun for the shared NAD becomes the first of them.
void TSessionHistory::TScope::EndSplit()
{
    if (!fSplitSent)
        EndHistoryRecord(fR, historystatus::Error, "the split ended before it was sent");
    std::vector<const TMBXDevice*> answered;
    if (fR.Status == historystatus::Ok)
        for (const TMBXDevice* d : fH->fTable.Modules().List())
            if (d->NAD() == fR.ModuleNADBefore ||
                std::find(fNADsBefore.begin(), fNADsBefore.end(), d->NAD()) == fNADsBefore.end())
                answered.push_back(d);
    std::sort(answered.begin(), answered.end(),
              [](const TMBXDevice* a, const TMBXDevice* b) { return a->NAD() < b->NAD(); });
    if (answered.empty()) {
        if (fR.Status == historystatus::Ok)
            fR.Reason = "no module answers under a new NAD";
        fH->End(fKey, fR);
        return;
    }
    std::string nads;
    for (const TMBXDevice* d : answered)
        nads += (nads.empty() ? "" : ", ") + std::to_string(d->NAD());
    for (size_t i = 0; i < answered.size(); ++i) {
        THistoryRecord r = fR;
        if (i > 0)
            r.Uuid = NewHistoryRecordId();
        SetIdentity(r, *answered[i]);
        r.ModuleNADAfter = answered[i]->NAD();
        r.Reason = "the modules of NAD " + std::to_string(fR.ModuleNADBefore) + " now answer under NAD " + nads;
        fH->End(i == 0 ? fKey : 0, r);
    }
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

// Several modules answer under the NAD being split: no one serial is theirs until each answers alone.
TSessionHistory::TScope TSessionHistory::SplitStarted(const TMBXDevice& Device)
{
    THistoryRecord r = NewHistoryRecord(THistoryOperation::hoSplit);
    r.ControllerNAD = fChosenKorvo;
    r.ControllerIP = KorvoIP();
    r.ModuleNADBefore = Device.NAD();
    return TScope(*this, std::move(r), &Device);
}
