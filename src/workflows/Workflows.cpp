/*
 * Runs the session's workflows against MBX modules behind a Korvo controller: scanning controllers
 * and modules, reading card info, splitting, loading firmware and configuration files, writing
 * them with optional new NADs, and reading them back into files. Each public run goes through
 * Guarded, which sets fBusy and turns an escaping std::exception into a failed result after
 * clearing the transfer callback, the connection and the progress dialog. Many editing methods
 * refuse while fBusy is set. Rows live in fModules, with their check state in fRowStates and
 * failure texts in fDetails. Each module is handled by connecting, starting the boot loader,
 * transferring, leaving the boot loader, waiting for the firmware's announcement and
 * disconnecting.
 */
#include "workflows/Workflows.h"

#include "link/uCommSettings.h"
#include "modules/uIntelHex.h"
#include "platform/Platform.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// ReadCardInfo sends at most this many card info requests per module before giving up.
constexpr int kCardInfoAttempts = 5;
constexpr int kBootSettleMs = 200;     // after StartBoot, before the first transfer
// This pause is made after the boot loader starts and again after the split command.
constexpr int kSplitPauseMs = 500;
constexpr int kSplitSettleMs = 5000;   // modules choose their new NADs meanwhile
constexpr int kProgressEveryMs = 50;   // how often a wait reports progress

std::string ModuleName(const TMBXDevice& Device)
{
    return "module NAD " + std::to_string(Device.NAD());
}

std::string LowerExtension(const std::string& FileName)
{
    std::string ext = fs::path(FileName).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

std::string ModuleText(const char* What, int Count, int CheckedRows)
{
    // For What "Reading firmware", Count 1 and CheckedRows 3 this gives "Reading firmware (module
    // 1 of 3)...".
    return std::string(What) + " (module " + std::to_string(Count) + " of " + std::to_string(CheckedRows) + ")...";
}

// Writes the bytes to Path, replacing a regular file of that name. Anything else at that name (a
// link that might lead out of the folder, a folder, a device) is left alone and the write refused.
bool SaveReadBack(const std::string& Path, const TMemoryStream& Stream)
{
    std::error_code ec;
    // symlink_status does not follow a link, so a link is seen as a link rather than as its
    // target. If the status cannot be read, for example because nothing exists yet, the file is
    // created.
    const fs::file_status st = fs::symlink_status(Path, ec);
    if (!ec && fs::exists(st) && !fs::is_regular_file(st))
        return false;
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(reinterpret_cast<const char*>(Stream.Memory()), std::streamsize(Stream.Size()));
    out.close();
    // Checking the stream after close also reports a write that failed only while the buffered
    // bytes were flushed.
    return bool(out);
}

} // namespace

// ---- free helpers ----

int64_t RoundHalfEven(int64_t Num, int64_t Den)
{
    // A zero or negative denominator gives 0 rather than dividing.
    if (Den <= 0)
        return 0;
    const bool negative = Num < 0;
    // The magnitude is taken in unsigned arithmetic, so INT64_MIN does not overflow: -(Num + 1)
    // fits in int64_t before 1 is added back.
    const uint64_t n = negative ? uint64_t(-(Num + 1)) + 1 : uint64_t(Num);
    const uint64_t d = uint64_t(Den);
    uint64_t q = n / d;
    const uint64_t r = n % d;
    // A remainder of exactly half rounds to the even quotient: 5/2 gives 2, 7/2 gives 4 and -5/2
    // gives -2.
    if (2 * r > d || (2 * r == d && (q & 1)))
        ++q;
    return negative ? -int64_t(q) : int64_t(q);
}

TMBXScanLimits TMBXScanLimits::For(int32_t DetectionMs)
{
    TMBXScanLimits l;
    // A negative detection time counts as 0. For DetectionMs 3000, Expected is 6, Upper is 3 and
    // Lower is 1 (1.2 rounds down).
    l.Expected = int32_t(RoundHalfEven(std::max<int32_t>(DetectionMs, 0), 500));
    l.Upper = int32_t(RoundHalfEven(l.Expected, 2));
    l.Lower = int32_t(RoundHalfEven(l.Expected, 5));
    return l;
}

std::string SafeFileNameComponent(const std::string& Name)
{
    std::string out;
    out.reserve(Name.size());
    for (unsigned char c : Name) {
        // Control bytes, DEL and the path and wildcard characters become '_', so "a:b/c" becomes
        // "a_b_c". Bytes above 0x7F are kept.
        const bool reserved = c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' ||
                              c == '"' || c == '<' || c == '>' || c == '|';
        out += reserved ? '_' : char(c);
    }
    // ".." names the parent folder, a leading dot hides the file: neither may come from a card name.
    for (size_t i = 0; i < out.size();) {
        size_t run = 0;
        while (i + run < out.size() && out[i + run] == '.')
            ++run;
        // Runs of two or more dots become underscores, so "x..y" becomes "x__y", while a single
        // dot such as the one in ".bin" is kept.
        if (run >= 2)
            std::fill_n(out.begin() + std::ptrdiff_t(i), run, '_');
        i += std::max<size_t>(run, 1);
    }
    // A single leading dot is replaced as well, so ".ini" becomes "_ini". An empty name becomes
    // "_".
    if (!out.empty() && out[0] == '.')
        out[0] = '_';
    if (out.empty())
        out = "_";
    return out;
}

std::string ReadBackFileName(const std::string& Folder, int32_t CardID, int32_t NAD, const std::string& Ext)
{
    // Without a folder there is no path. The caller then treats the empty result as a file it
    // cannot create.
    if (Folder.empty())
        return {};
    // The name is the card name, a space, the NAD and the extension, all made safe together.
    const std::string name = SafeFileNameComponent(CardIdToName(CardID) + " " + std::to_string(NAD) + Ext);
    fs::path folder(Folder);
    // "x/" has an empty file name, so it is reduced to "x". A root such as "/" is kept as it is.
    if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path())
        folder = folder.parent_path(); // "x/" and "x" are the same folder
    const fs::path path = folder / name;
    // The name holds no separator, so this only fails on a path the file system would read otherwise.
    if (path.parent_path() != folder || path.filename() != fs::path(name))
        return {};
    return path.string();
}

// ---- session ----

TWorkflowSession::TWorkflowSession(IWorkflowUser& User)
    : fUser(User), fMBXComm(std::make_unique<TMBXCommunicator>()), fKorvoList(std::make_unique<TKorvoList>())
{
}

TWorkflowSession::~TWorkflowSession()
{
    fMBXComm->SetOnProgress(nullptr);
}

template <class F> TRunResult TWorkflowSession::Guarded(F&& Body)
{
    // Calling a public run from inside another run's body returns rrRefused, so nested steps call
    // the Do... versions directly.
    if (fBusy)
        return TRunResult::rrRefused;
    fBusy = true;
    TRunResult result = TRunResult::rrFailed;
    try {
        result = Body();
    } catch (const std::exception& e) {
        // Cleanup happens only on the exception path. A body that returns normally is responsible
        // for its own disconnect and progress dialog.
        EndTransfer();
        fMBXComm->Disconnect();
        fUser.ProgressHide();
        fUser.ShowMessage(e.what());
        result = TRunResult::rrFailed;
    }
    // fBusy is reset whether the body returned or threw a std::exception.
    fBusy = false;
    return result;
}

bool TWorkflowSession::Contains(const TMBXDevice* Device) const
{
    return Device && fModules.IndexOf(Device) >= 0;
}

void TWorkflowSession::SetModuleStatus(TMBXDevice* Device, TMBXStatus Status)
{
    if (!Device)
        return;
    Device->SetStatus(Status);
    fUser.RowStatusChanged(*Device);
}

void TWorkflowSession::SetDetail(const TMBXDevice* Device, const std::string& Text)
{
    // The text is stored with the NAD the device has now, for example "module NAD 12: firmware
    // transfer failed".
    if (Device)
        fDetails[Device] = ModuleName(*Device) + ": " + Text;
}

std::string TWorkflowSession::StatusDetail(const TMBXDevice* Device) const
{
    auto it = fDetails.find(Device);
    return it == fDetails.end() ? std::string() : it->second;
}

void TWorkflowSession::ClearModuleTable()
{
    fProgressDevice = nullptr;
    fModules.Clear();
    fRowStates.clear();
    fDetails.clear();
    fUser.ModulesChanged();
}

void TWorkflowSession::ResetStatuses()
{
    // Every row returns to the empty status, checked or not, and all failure texts are dropped.
    fDetails.clear();
    for (TMBXDevice* d : fModules.List())
        SetModuleStatus(d, TMBXStatus::isEmpty);
}

void TWorkflowSession::StartTransfer(TMBXDevice* Device)
{
    fProgressPercentage = 0;
    fProgressDevice = Device;
    // The callback captures this session. EndTransfer must follow each transfer to detach it and
    // clear fProgressDevice.
    fMBXComm->SetOnProgress([this](uint32_t p, uint32_t m, bool& c) { CommProgress(p, m, c); });
}

void TWorkflowSession::EndTransfer()
{
    fMBXComm->SetOnProgress(nullptr);
    fProgressDevice = nullptr;
}

void TWorkflowSession::CommProgress(uint32_t Progress, uint32_t ProgressMax, bool& Cancel)
{
    fUser.Progress(Progress, ProgressMax, Cancel);
    const int32_t percentage =
        ProgressMax > 0 ? int32_t(platform::ScaleRoundHalfEven(Progress, ProgressMax, 100)) : 100;
    if (percentage != fProgressPercentage) {
        fProgressPercentage = percentage;
        if (fProgressDevice)
            fUser.RowStatusChanged(*fProgressDevice);
    }
}

bool TWorkflowSession::Pause(int Ms)
{
    const int64_t start = platform::TickCount();
    // Starting one interval in the past makes the first pass report progress at once. A cancel
    // returns false before the full time has passed.
    int64_t reported = -kProgressEveryMs;
    for (;;) {
        const int64_t elapsed = platform::TickCount() - start;
        if (elapsed >= Ms)
            return true;
        if (elapsed - reported >= kProgressEveryMs) {
            reported = elapsed;
            bool cancel = false;
            fUser.Progress(uint32_t(elapsed), uint32_t(Ms), cancel);
            if (cancel)
                return false;
        }
        platform::SleepMs(1);
        platform::ProcessMessages();
    }
}

bool TWorkflowSession::ConnectTo(int32_t NAD)
{
    fMBXComm->SetNAD(NAD);
    // Disconnecting first makes the next Connect open a fresh connection under the new NAD. A
    // failed attempt is disconnected again so no half-open link remains.
    fMBXComm->Disconnect();
    if (fMBXComm->Connect())
        return true;
    fMBXComm->Disconnect();
    return false;
}

// ---- controllers ----

int TWorkflowSession::ScanKorvos()
{
    if (fBusy)
        return 0;
    int found = 0;
    Guarded([&] {
        // Modules belong to a controller, so the module table and the chosen controller are
        // dropped before a new scan.
        ClearModuleTable();
        fKorvoList->Clear();
        fChosenKorvo = -1;
        fUser.ProgressShow("Scanning", "Scanning Korvo controllers...", false, false);
        std::vector<std::string> nads, ips;
        Comm().Open(fEthernetAdapterID);
        Comm().SetOnProgress([this](uint32_t p, uint32_t m, bool& c) { fUser.Progress(p, m, c); });
        Comm().DetectKorvos(&nads, &ips, TimeoutKorvoScan);
        Comm().SetOnProgress(nullptr);
        fUser.ProgressHide();
        Comm().Close();
        for (size_t i = 0; i < nads.size(); ++i) {
            // A controller answer always carries a number; anything else is not a controller.
            int32_t nad = 0;
            try {
                size_t used = 0;
                const long long v = std::stoll(nads[i], &used);
                if (used != nads[i].size() || v < INT32_MIN || v > INT32_MAX)
                    continue;
                nad = int32_t(v);
            } catch (const std::exception&) {
                continue;
            }
            // AddNewKorvoByNAD returns the new entry's index. The IP comes from the same position
            // in the second list, if that list is long enough.
            TKorvo* k = fKorvoList->GetItem(fKorvoList->AddNewKorvoByNAD(nad));
            if (k && i < ips.size())
                k->SetIP(ips[i]);
        }
        // The comparator returns -1, 0 or 1 (the bool from a > b converts to 1), which sorts the
        // list by ascending NAD.
        fKorvoList->Sort([](const TKorvo* a, const TKorvo* b) { return a->NAD() < b->NAD() ? -1 : a->NAD() > b->NAD(); });
        found = fKorvoList->Count();
        return TRunResult::rrDone;
    });
    return found;
}

bool TWorkflowSession::ChooseKorvo(int32_t NAD, const std::string& IP)
{
    if (fBusy || NAD < 0)
        return false;
    if (!fKorvoList->GetByNAD(NAD))
        fKorvoList->AddNewKorvoByNAD(NAD);
    if (TKorvo* k = fKorvoList->GetByNAD(NAD); k && !IP.empty())
        k->SetIP(IP);
    fChosenKorvoIP = IP;
    // The table is cleared only when the controller differs from the one the tunnel is set to.
    if (NAD != Comm().KorvoNAD())
        ClearModuleTable();
    fChosenKorvo = NAD;
    return true;
}

// ---- module table ----

bool TWorkflowSession::Checked(const TMBXDevice* Device) const
{
    auto it = fRowStates.find(Device);
    // A row without a state entry counts as unchecked.
    return it != fRowStates.end() && it->second.Checked;
}

bool TWorkflowSession::Disabled(const TMBXDevice* Device) const
{
    auto it = fRowStates.find(Device);
    return it != fRowStates.end() && it->second.Disabled;
}

bool TWorkflowSession::SetChecked(const TMBXDevice* Device, bool Value)
{
    auto it = fRowStates.find(Device);
    // Unknown rows are refused, and so is checking a disabled row; unchecking a disabled row is
    // allowed. An unchanged value returns true without a notification.
    if (it == fRowStates.end() || (Value && it->second.Disabled))
        return false;
    if (it->second.Checked != Value) {
        it->second.Checked = Value;
        fUser.ModulesChanged();
    }
    return true;
}

int TWorkflowSession::CheckedCount() const
{
    int n = 0;
    for (const TMBXDevice* d : fModules.List())
        n += Checked(d) ? 1 : 0;
    return n;
}

void TWorkflowSession::CheckAllModules(bool Value)
{
    for (const TMBXDevice* d : fModules.List()) {
        // operator[] creates a state for any row that lacks one. Disabled rows stay unchecked when
        // Value is true.
        TRowState& s = fRowStates[d];
        s.Checked = Value && !s.Disabled;
    }
    fUser.ModulesChanged();
}

bool TWorkflowSession::CheckedModuleHasNewNAD() const
{
    for (const TMBXDevice* d : fModules.List())
        if (Checked(d) && d->NewNAD() != 0)
            return true;
    return false;
}

void TWorkflowSession::ApplyChecks()
{
    // Each later rule overwrites the earlier ones, and all manual checks are reset. With no files,
    // every row is checked. With firmware, a row is checked only if its card id matches. A loaded
    // configuration then decides the row alone: it is checked if the module can accept the
    // configuration and disabled if not. An unsupported version disables the row in every case.
    // For example, a row with another card id that can accept a loaded configuration ends up
    // checked.
    for (const TMBXDevice* d : fModules.List()) {
        TRowState& s = fRowStates[d];
        if (!fMBXFirmware && !fMBXConfiguration)
            s = {true, false};
        if (fMBXFirmware)
            s = {int32_t(fMBXHeader.card_id) == d->CardID(), false};
        if (fMBXConfiguration)
            s = d->CanAcceptConfig() ? TRowState{true, false} : TRowState{false, true};
        if (!d->VersionSupported())
            s = {false, true};
    }
}

void TWorkflowSession::UpdateModuleChecks()
{
    ApplyChecks();
    fUser.ModulesChanged();
}

bool TWorkflowSession::ClearModules()
{
    if (fBusy)
        return false;
    ClearModuleTable();
    return true;
}

TMBXDevice* TWorkflowSession::AddModule(int32_t NAD)
{
    // Refused while busy, for a NAD outside 0..MaxNAD, for a NAD already in the table, and when
    // the table is full.
    if (fBusy || NAD < 0 || NAD > mbx::MaxNAD || fModules.FindByNAD(NAD) ||
        fModules.Count() >= mbx::MaxNADListEntries)
        return nullptr;
    auto* d = new TMBXDevice(NAD);
    fModules.Add(d);
    fRowStates[d] = {};
    // Adding a row re-applies the check rules, which resets the checks of every row.
    UpdateModuleChecks();
    return d;
}

bool TWorkflowSession::MoveModule(int From, int To)
{
    TMBXDevice* d = fModules.Items(From);
    // Disabled rows cannot be moved. To is an index in the table after the row has been taken out.
    if (fBusy || !d || To < 0 || To >= fModules.Count() || Disabled(d))
        return false;
    fModules.Delete(From);
    fModules.Insert(To, d);
    fUser.ModulesChanged();
    return true;
}

int TWorkflowSession::CompareModules(const TMBXDevice& A, const TMBXDevice& B, int Column)
{
    auto cmp = [](auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); };
    switch (Column) {
    case mcNAD: return cmp(A.NAD(), B.NAD());
    case mcSerial: return cmp(A.Serial(), B.Serial());
    case mcType: return cmp(A.CardID(), B.CardID());
    case mcFirmware: {
        // Versions are compared without regard to case.
        auto lower = [](std::string s) {
            std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
            return s;
        };
        return cmp(lower(A.Version()), lower(B.Version()));
    }
    case mcTransferDate: return cmp(A.TransferDate(), B.TransferDate());
    case mcNewNAD: return cmp(A.NewNAD(), B.NewNAD());
    // The status column and the lamp column both sort by status. An unknown column makes all rows
    // compare equal.
    case mcStatus:
    case mcLamp: return cmp(int(A.Status()), int(B.Status()));
    default: return 0;
    }
}

bool TWorkflowSession::SortModules(int Column, bool Ascending)
{
    if (fBusy)
        return false;
    fModules.Sort([&](const TMBXDevice* a, const TMBXDevice* b) {
        const int c = CompareModules(*a, *b, Column);
        // A descending sort negates the three-way result.
        return Ascending ? c : -c;
    });
    fUser.ModulesChanged();
    return true;
}

int TWorkflowSession::AutoFill(int32_t FirstNAD)
{
    // New NADs are numbered consecutively over the checked rows in table order: FirstNAD 10 with
    // three checked rows gives 10, 11 and 12. There is no upper limit here; DoSendToModules
    // refuses values above MaxNAD.
    if (fBusy || FirstNAD < 1)
        return 0;
    int n = 0;
    for (TMBXDevice* d : fModules.List())
        if (Checked(d))
            d->SetNewNAD(FirstNAD + n++);
    fUser.ModulesChanged();
    return n;
}

std::string TWorkflowSession::ModuleStatusText(const TMBXDevice& Device) const
{
    std::string text(MBXStatusTextOf(Device.Status()));
    const size_t at = text.find("%d");
    // Only the first "%d" is replaced, by the transfer percentage followed by "%"; for example, 42
    // gives "42%".
    if (at != std::string::npos)
        text.replace(at, 2, std::to_string(fProgressPercentage) + "%");
    return text;
}

// ---- module scan ----

TRunResult TWorkflowSession::ScanMBXDevices()
{
    return Guarded([&] { return DoScanMBXDevices(); });
}

TRunResult TWorkflowSession::ScanMBXModules()
{
    return Guarded([&] { return DoScanMBXModules(); });
}

TRunResult TWorkflowSession::DetectMBXModules()
{
    return Guarded([&] { return DoDetectMBXModules(); });
}

TRunResult TWorkflowSession::ReadCardInfos()
{
    return Guarded([&] { return DoReadCardInfos(); });
}

TRunResult TWorkflowSession::DoScanMBXDevices()
{
    // The table is emptied and messages are processed first, so the cleared table can be drawn
    // before the scan.
    ClearModuleTable();
    platform::ProcessMessages();
    const TRunResult result = DoScanMBXModules();
    // Rows are sorted by NAD in ascending order. The check rules are then applied to the fresh
    // rows.
    fModules.Sort([](const TMBXDevice* a, const TMBXDevice* b) { return CompareModules(*a, *b, mcNAD); });
    fMBXComm->Disconnect();
    UpdateModuleChecks();
    return result;
}

TRunResult TWorkflowSession::DoScanMBXModules()
{
    const TRunResult result = DoDetectMBXModules();
    // Card info is read only when detection completed and found at least one module.
    if (result != TRunResult::rrDone || fModules.Count() == 0)
        return result;
    return DoReadCardInfos();
}

TRunResult TWorkflowSession::DoDetectMBXModules()
{
    // A controller must have been chosen and be in the list.
    if (fChosenKorvo < 0 || !fKorvoList->GetByNAD(fChosenKorvo))
        return TRunResult::rrRefused;
    Comm().SetKorvoNAD(fChosenKorvo);
    Comm().SetKorvoIP(fChosenKorvoIP);
    // One start of the tunnel towards the new target (its start pings the controller), then idle.
    fMBXComm->Disconnect();
    fMBXComm->Connect();
    fMBXComm->Disconnect();
    const TMBXScanLimits limits = TMBXScanLimits::For(TimeoutMBXDetection);
    platform::ProcessMessages();

    fUser.ProgressShow("Scanning", "Scanning MBX modules...", true, false);
    if (!fMBXComm->Connect()) {
        fMBXComm->Disconnect();
        fUser.ProgressHide();
        fUser.ShowMessage(wftext::ErrorConnecting);
        return TRunResult::rrFailed;
    }
    // Collect announcements until the detection time since the connection has passed.
    bool cancel = false;
    int64_t reported = -kProgressEveryMs;
    // Time is measured from the connection start, not from the start of this method. With a total
    // of 0 the loop ends at once.
    const int32_t total = std::max<int32_t>(TimeoutMBXDetection, 0);
    for (;;) {
        const int64_t elapsed = platform::TickCount() - fMBXComm->ConnectionStartTime();
        if (elapsed >= total)
            break;
        if (elapsed - reported >= kProgressEveryMs) {
            reported = elapsed;
            // For example, 1250 ms of 3000 gives 41.67, which rounds to 42 percent.
            fUser.Progress(uint32_t(RoundHalfEven(elapsed * 100, total)), 100, cancel);
            if (cancel)
                break;
        }
        platform::ProcessMessages();
        platform::SleepMs(1);
    }
    fMBXComm->Disconnect();
    fUser.ProgressHide();
    if (cancel)
        return TRunResult::rrCancelled;

    // The table is rebuilt from the list of NADs heard on the bus. Existing rows, their checks and
    // their texts are dropped.
    fModules.Clear();
    fRowStates.clear();
    fDetails.clear();
    TNADList& heard = fMBXComm->NADList();
    for (int i = 0; i < heard.Count(); ++i) {
        const TNADEntry* e = heard[i];
        auto* d = new TMBXDevice(e->NAD());
        d->SetStatus(TMBXStatus::isOK);
        // Later statuses overwrite earlier ones, so duplicate beats unreliable, unreliable beats
        // boot loader active, and boot loader active beats OK.
        if (e->BootLoaderActive()) {
            d->SetBootloaderActive(true);
            d->SetStatus(TMBXStatus::isBootActive);
        }
        d->SetMessageCount(e->MsgCount());
        d->SetCardID(e->CardID());
        d->SetDuplicate(limits.IsDuplicate(d->MessageCount()));
        if (limits.IsUnreliable(d->MessageCount()))
            d->SetStatus(TMBXStatus::isUnreliable);
        if (d->Duplicate())
            d->SetStatus(TMBXStatus::isDuplicate);
        fModules.Add(d);
        fRowStates[d] = {};
    }
    fUser.ModulesChanged();
    if (fMBXComm->NADListFlooded())
        fUser.ShowMessage(wftext::BusFlooded);
    return TRunResult::rrDone;
}

TRunResult TWorkflowSession::DoReadCardInfos()
{
    const std::string title = "Scanning MBX devices";
    fUser.ProgressShow(title, "Reading card info...", true, false);
    if (!fMBXComm->Connect()) {
        fMBXComm->Disconnect();
        fUser.ProgressHide();
        fUser.ShowMessage(wftext::ErrorConnecting);
        return TRunResult::rrFailed;
    }
    // The timer is switched off while reading and switched on again even when an exception passes
    // on to Guarded.
    fMBXComm->SetTimerEnabled(false);
    const std::vector<TMBXDevice*> rows = fModules.List();
    const int n = int(rows.size());
    bool cancel = false;
    try {
        for (int i = 0; i < n && !cancel; ++i) {
            fUser.ProgressShow(title, "Reading card info (" + std::to_string(i + 1) + " of " + std::to_string(n) + ")...",
                               true, false);
            // Progress is shown before each module, so with n = 4 the second module starts at 25
            // percent.
            fUser.Progress(uint32_t(RoundHalfEven(int64_t(i) * 100, n)), 100, cancel);
            if (cancel)
                break;
            ReadCardInfo(*rows[size_t(i)]);
            fUser.RowStatusChanged(*rows[size_t(i)]);
        }
    } catch (...) {
        fMBXComm->SetTimerEnabled(true);
        throw;
    }
    fMBXComm->SetTimerEnabled(true);
    fMBXComm->Disconnect();
    fUser.ProgressHide();
    return cancel ? TRunResult::rrCancelled : TRunResult::rrDone;
}

bool TWorkflowSession::ReadCardInfo(TMBXDevice& Device)
{
    if (Device.NAD() < 0 || Device.NAD() > mbx::MaxNAD)
        return false;
    fMBXComm->SetNAD(Device.NAD());
    uint16_t read = 0;
    // Requests repeat until the card id in the answer matches the row's card id or the attempts
    // run out. Only a matching answer loads the card info.
    for (int attempts = 0; int32_t(read) != Device.CardID() && attempts < kCardInfoAttempts; ++attempts) {
        uint8_t buffer[mbx::MaxBlock] = {};
        if (fMBXComm->CardInfo(buffer)) {
            // The first two bytes of the answer, read big-endian, hold the card id.
            read = GetBE16(buffer);
            if (int32_t(read) == Device.CardID())
                Device.LoadFromBytes(std::span<const uint8_t>(buffer, MBXCardInfoSize));
        } else if (Device.Status() != TMBXStatus::isDuplicate && Device.Status() != TMBXStatus::isBootActive) {
            // A failed request marks the row unreliable, unless it is already marked duplicate or
            // boot loader active, because those statuses say more.
            Device.SetStatus(TMBXStatus::isUnreliable);
        }
    }
    return int32_t(read) == Device.CardID();
}

// ---- split ----

TRunResult TWorkflowSession::SplitModule(TMBXDevice* Device)
{
    return Guarded([&] { return DoSplitModule(Device); });
}

TRunResult TWorkflowSession::DoSplitModule(TMBXDevice* Device)
{
    // Only rows still in the table with a NAD in 0..MaxNAD can be split.
    if (!Contains(Device) || Device->NAD() > mbx::MaxNAD || Device->NAD() < 0)
        return TRunResult::rrRefused;
    fDetails.clear();
    SetModuleStatus(Device, TMBXStatus::isEmpty);
    fMBXComm->SetNAD(Device->NAD());
    SetModuleStatus(Device, TMBXStatus::isSplitting);
    fUser.ProgressShow("Splitting...", "Splitting MBX modules with NAD " + std::to_string(Device->NAD()) + "...",
                       true, false);
    bool cancelled = false;
    if (!ConnectTo(Device->NAD())) {
        fUser.ProgressHide();
        SetDetail(Device, "connecting to the controller failed");
        SetModuleStatus(Device, TMBXStatus::isError);
        fUser.ShowMessage(wftext::ErrorConnecting);
        return TRunResult::rrFailed;
    }
    // The order is boot loader start, pause, split, pause, boot loader exit. The 5000 ms settle
    // then gives the modules time to take their new NADs; the user can cancel during it.
    fMBXComm->MBX_StartBoot();
    DelayMs(kSplitPauseMs);
    fMBXComm->Split();
    DelayMs(kSplitPauseMs);
    fMBXComm->MBX_ExitBoot();
    cancelled = !Pause(kSplitSettleMs);
    fMBXComm->Disconnect();
    fUser.ProgressHide();
    if (cancelled) {
        SetDetail(Device, "split sent; cancelled before the modules had settled (scan again)");
        SetModuleStatus(Device, TMBXStatus::isCancelled);
        return TRunResult::rrCancelled;
    }
    // The fresh scan shows where the modules went.
    return DoScanMBXDevices();
}

// ---- files ----

bool TWorkflowSession::OpenFirmware(const std::string& FileName)
{
    if (fBusy)
        return false;
    // A file without the .hex extension leaves the current firmware in place but still re-applies
    // the check rules.
    if (LowerExtension(FileName) != ".hex") {
        UpdateModuleChecks();
        return false;
    }
    // The old firmware is dropped before loading, so a failed load leaves no firmware at all.
    fMBXFirmware.reset();
    fMBXHeader = TMBXHeader();
    fMBXFirmwareFileName.clear();
    std::unique_ptr<TMemoryStream> image;
    try {
        int start = 0, length = 0;
        image = HexFileToStream(FileName, start, length);
    } catch (const std::exception&) {
        image.reset();
    }
    if (image && image->Size() < MinFirmwareImageSize) {
        fUser.ShowMessage("Firmware image too short: " + std::to_string(image->Size()) + " bytes (at least " +
                          std::to_string(MinFirmwareImageSize) + ").");
        image.reset();
    }
    if (image) {
        // The header is read from the image as prepared, so the card id and version shown match
        // what will be sent.
        PrepareMBXFirmwareImage(*image);
        ReadMBXHeader(image.get(), fMBXHeader);
        fMBXFirmware = std::move(image);
        fMBXFirmwareFileName = FileName;
    }
    UpdateModuleChecks();
    return fMBXFirmware != nullptr;
}

bool TWorkflowSession::ClearFirmware()
{
    if (fBusy)
        return false;
    fMBXFirmware.reset();
    fMBXHeader = TMBXHeader();
    fMBXFirmwareFileName.clear();
    UpdateModuleChecks();
    return true;
}

bool TWorkflowSession::OpenConfiguration(const std::string& FileName)
{
    if (fBusy)
        return false;
    if (LowerExtension(FileName) != ".ini") {
        UpdateModuleChecks();
        return false;
    }
    fMBXConfiguration.reset();
    fMBXConfigurationName.clear();
    std::error_code ec;
    // If the size cannot be read, no configuration is loaded and no message is shown. The size is
    // checked again after loading.
    const auto size = fs::file_size(FileName, ec);
    if (!ec && size > MaxConfigurationSize) {
        // It would not fit 0xC000..0xFFFF with its zero byte; written anyway it would run on over the
        // firmware at address 0.
        fUser.ShowMessage("Configuration file too large: " + std::to_string(size) + " bytes (at most " +
                          std::to_string(MaxConfigurationSize) + ").");
    } else if (!ec) {
        auto stream = std::make_unique<TMemoryStream>();
        if (stream->LoadFromFile(FileName) && stream->Size() <= MaxConfigurationSize) {
            fMBXConfiguration = std::move(stream);
            fMBXConfigurationName = FileName;
        }
    }
    UpdateModuleChecks();
    return fMBXConfiguration != nullptr;
}

bool TWorkflowSession::ClearConfiguration()
{
    if (fBusy)
        return false;
    fMBXConfiguration.reset();
    fMBXConfigurationName.clear();
    UpdateModuleChecks();
    return true;
}

std::string TWorkflowSession::FirmwareCardName() const
{
    return fMBXFirmware ? CardIdToName(fMBXHeader.card_id) : std::string();
}

std::string TWorkflowSession::FirmwareVersionText() const
{
    return fMBXFirmware ? MBXVersionText(fMBXHeader.major, fMBXHeader.minor, fMBXHeader.release, fMBXHeader.build)
                        : std::string();
}

std::string TWorkflowSession::ConfigurationSizeText() const
{
    return fMBXConfiguration ? std::to_string(fMBXConfiguration->Size()) + " bytes" : std::string();
}

// ---- writing to modules ----

std::vector<TWorkflowSession::TSendRow> TWorkflowSession::CheckedRows() const
{
    std::vector<TSendRow> rows;
    for (TMBXDevice* d : fModules.List())
        if (Checked(d))
            rows.push_back({d, d->NewNAD()});
    return rows;
}

bool TWorkflowSession::NewNADsAreUnique(bool SendNewNAD) const
{
    // When no new NADs are sent, the NADs always count as unique.
    return !SendNewNAD || NewNADsAreUnique(CheckedRows());
}

// Every pair of checked rows is compared, whatever their order in the table and whatever their
// current NADs (0 included), in both directions: a pair conflicts when both rows get the same new
// NAD, or when the new NAD of either row is the current NAD of the other. Pairs in which neither
// row gets a new NAD cannot conflict and are skipped.
bool TWorkflowSession::NewNADsAreUnique(const std::vector<TSendRow>& Rows) const
{
    for (size_t i = 0; i < Rows.size(); ++i)
        for (size_t j = i + 1; j < Rows.size(); ++j) {
            const TSendRow& a = Rows[i];
            const TSendRow& b = Rows[j];
            if (a.NewNAD == 0 && b.NewNAD == 0)
                continue;
            // Example: row a (NAD 5, new NAD 7) and row b (NAD 7, new NAD 0) conflict, because a
            // would take b's current NAD.
            if (a.NewNAD != 0 && (a.NewNAD == b.NewNAD || a.NewNAD == b.Device->NAD()))
                return false;
            if (b.NewNAD != 0 && b.NewNAD == a.Device->NAD())
                return false;
        }
    return true;
}

TRunResult TWorkflowSession::WriteNewNADs(const TSendChoices& Choices)
{
    if (fBusy)
        return TRunResult::rrRefused;
    const bool fw = Choices.Firmware && fMBXFirmware;
    const bool cfg = Choices.Configuration && fMBXConfiguration;
    // The pre-checks run before Guarded, so an empty or pointless choice is refused without
    // starting a run.
    const bool nad = Choices.NewNAD && CheckedModuleHasNewNAD();
    if (CheckedCount() == 0 || !(nad || fw || cfg))
        return TRunResult::rrRefused;
    if (!NewNADsAreUnique(Choices.NewNAD)) {
        fUser.ShowMessage(wftext::DuplicatingNADs);
        return TRunResult::rrRefused;
    }
    fSendInProgress = true;
    const TRunResult result = Guarded([&] { return DoSendToModules(Choices); });
    fSendInProgress = false;
    // Every row's new NAD is cleared after the run, whether it succeeded, failed or was cancelled.
    // Rows that changed their NAD have already cleared theirs.
    for (TMBXDevice* d : fModules.List())
        d->SetNewNAD(0);
    fUser.ModulesChanged();
    return result;
}

TRunResult TWorkflowSession::SendToModules(const TSendChoices& Choices)
{
    // Unlike WriteNewNADs, no pre-checks run here and the typed new NADs are kept after the run.
    return Guarded([&] { return DoSendToModules(Choices); });
}

TRunResult TWorkflowSession::DoSendToModules(const TSendChoices& Choices)
{
    const bool fw = Choices.Firmware && fMBXFirmware;
    const bool cfg = Choices.Configuration && fMBXConfiguration;
    // What the run works on is fixed here: rows checked or new NADs typed while it runs change nothing.
    const std::vector<TSendRow> rows = CheckedRows();
    if (Choices.NewNAD) {
        if (!NewNADsAreUnique(rows)) {
            fUser.ShowMessage(wftext::DuplicatingNADs);
            return TRunResult::rrRefused;
        }
        for (const TSendRow& r : rows)
            if (r.NewNAD < 0 || r.NewNAD > mbx::MaxNAD) {
                fUser.ShowMessage("Invalid new NAD " + std::to_string(r.NewNAD) + " for " + ModuleName(*r.Device) +
                                  " (1.." + std::to_string(mbx::MaxNAD) + ").");
                return TRunResult::rrRefused;
            }
    }
    if (cfg && fMBXConfiguration->Size() > MaxConfigurationSize)
        return TRunResult::rrRefused;
    // Firmware with a major version below 3 needs the user's confirmation; declining cancels the
    // run before anything is written.
    if (fw && fMBXHeader.major < 3 && !fUser.ConfirmWarning(wftext::OldFirmwareWarning))
        return TRunResult::rrCancelled;

    fUser.ProgressShow("Sending...", "Preparing...", true, false);
    TMemoryStream work;
    ResetStatuses();
    const int checkedRows = int(rows.size());
    int count = 0;
    bool anyFailed = false, anyCancelled = false;
    for (const TSendRow& row : rows) {
        const bool nadChoice = Choices.NewNAD && row.NewNAD != 0;
        // Rows removed from the table, and rows with nothing to receive, are skipped without
        // counting. So "module k of n" can end below n.
        if (!Contains(row.Device) || !(nadChoice || fw || cfg))
            continue;
        ++count;
        const TModuleOutcome out = SendOneModule(row, fw, cfg, Choices.NewNAD, count, checkedRows, work);
        anyFailed = anyFailed || (!out.Ok && !out.Canceled);
        anyCancelled = anyCancelled || out.Canceled;
        // A cancel stops the run, and so does a failed connection.
        if (out.Canceled || out.EndRun)
            break;
    }
    fUser.ProgressHide();
    // Cancelled takes precedence over failed, and failed over done.
    return anyCancelled ? TRunResult::rrCancelled : anyFailed ? TRunResult::rrFailed : TRunResult::rrDone;
}

TWorkflowSession::TModuleOutcome TWorkflowSession::SendOneModule(const TSendRow& Row, bool Fw, bool Cfg,
                                                                 bool SendNewNAD, int Count, int CheckedRows,
                                                                 TMemoryStream& Work)
{
    TMBXDevice* dev = Row.Device;
    const bool nadChoice = SendNewNAD && Row.NewNAD != 0;
    const std::string title = "Sending...";
    TModuleOutcome out;
    std::string failed; // the first stage that went wrong

    // A failed connection ends the whole run, because the later modules go through the same
    // controller.
    if (!ConnectTo(dev->NAD())) {
        SetDetail(dev, "connecting to the controller failed");
        SetModuleStatus(dev, TMBXStatus::isError);
        fUser.ShowMessage(wftext::ErrorConnecting);
        out.EndRun = true;
        return out;
    }
    fUser.ProgressShow(title, "Starting bootloader...", true, false);
    bool ok = true;
    bool canceled = false;
    // A failed boot loader start does not stop the module. Later stages skip their transfers and
    // only add why they were not sent.
    if (!fMBXComm->MBX_StartBoot()) {
        ok = false;
        failed = "starting the boot loader failed";
    }
    DelayMs(kBootSettleMs);
    fMBXComm->SetNAD(dev->NAD());
    int32_t target = dev->NAD();
    bool nadChanged = false;
    platform::TDateTime now = platform::Now();

    if (Fw) {
        // If the card id differs and the user declines, the module is left in its boot loader with
        // nothing written and the run is cancelled.
        if (int32_t(fMBXHeader.card_id) != dev->CardID() && !fUser.ConfirmWarning(wftext::CardIdWarning)) {
            SetDetail(dev, "card id warning declined; nothing written, the module waits in its boot loader");
            SetModuleStatus(dev, TMBXStatus::isCancelled);
            fMBXComm->Disconnect();
            out.Canceled = true;
            return out;
        }
        if (ok && !fMBXComm->MBX_StartBoot()) {
            ok = false;
            failed = "starting the boot loader failed";
        }
        DelayMs(kBootSettleMs);
        Work.Clear();
        // Each module gets its own copy of the image, carrying its serial number, the NAD it will
        // run under (the new one when chosen) and the transfer date.
        Work.Write(fMBXFirmware->Memory(), fMBXFirmware->Size());
        TMBXHeader header;
        ReadMBXHeader(&Work, header);
        header.serial_number = uint32_t(dev->Serial());
        if (nadChoice)
            target = Row.NewNAD;
        now = platform::Now();
        WriteMBXHeader(&Work, header);
        UpdateMBXHeader(&Work, target, now);
        SetModuleStatus(dev, TMBXStatus::isSendingFirmware);
        fProgressPercentage = 0;
        fUser.ProgressShow(title, ModuleText("Sending firmware", Count, CheckedRows), true, false);
        if (ok) {
            StartTransfer(dev);
            ok = fMBXComm->SendCode(&Work, 0, canceled);
            EndTransfer();
            // The NAD counts as changed when the image carries a NAD other than the one the
            // communicator is set to.
            nadChanged = ok && target != fMBXComm->NAD();
            if (!ok)
                failed = canceled ? "firmware transfer cancelled" : "firmware transfer failed";
        }
    }
    if (Cfg) {
        Work.Clear();
        Work.Write(fMBXConfiguration->Memory(), fMBXConfiguration->Size());
        const uint8_t zero = 0;
        // The configuration is followed by one zero byte.
        Work.Write(&zero, 1);
        SetModuleStatus(dev, TMBXStatus::isSendingConfiguration);
        fProgressPercentage = 0;
        fUser.ProgressShow(title, ModuleText("Sending configuration", Count, CheckedRows), true, false);
        if (ok) {
            StartTransfer(dev);
            ok = fMBXComm->SendCode(&Work, ConfigurationAddress, canceled);
            EndTransfer();
            if (!ok)
                failed = canceled ? "configuration transfer cancelled" : "configuration transfer failed";
        } else if (!canceled) {
            failed += "; configuration not sent";
        }
    }
    // A new NAD is written separately only without firmware, because a firmware image already
    // carries the target NAD in its header.
    if (nadChoice && !Fw) {
        SetModuleStatus(dev, TMBXStatus::isWritingNewNAD);
        fUser.ProgressShow(title, "Sending new nad...", true, false);
        Work.Clear();
        uint8_t field[4];
        // The NAD is shifted left by 3 into a big-endian 32-bit field: NAD 12 gives 96, that is,
        // the bytes 00 00 00 60.
        PutBE32(field, uint32_t(Row.NewNAD) << 3);
        Work.Write(field, 4);
        // The module restarts under the new NAD only when the NAD field has been written.
        if (ok) {
            target = Row.NewNAD;
            StartTransfer(dev);
            nadChanged = fMBXComm->SendCode(&Work, MBXNetworkAddressAddress, canceled);
            EndTransfer();
            ok = nadChanged;
            if (!ok)
                failed = canceled ? "writing the new NAD cancelled" : "writing the new NAD failed";
        } else if (!canceled) {
            failed += "; new NAD not written";
        }
    }

    SetModuleStatus(dev, TMBXStatus::isStartingFirmware);
    fUser.ProgressShow(title, "Starting firmware...", true, false);
    bool started = false;
    fWaitCancelled = false;
    // After a cancel the boot loader is not left, so the module stays in it.
    if (!canceled) {
        const bool left = fMBXComm->MBX_ExitBoot();
        if (left) {
            // The wait listens for an announcement under the target NAD, which is the new one
            // whenever the new NAD was written.
            started = WaitForFirmwareStart(target, FirmwareStartTimeoutMs);
            // A cancel inside the wait ends it early; the firmware's start is then unknown.
            if (fWaitCancelled) {
                canceled = true;
                failed += std::string(failed.empty() ? "" : "; ") + "cancelled while waiting for the firmware to start";
            }
        }
        if (!started && !canceled && failed.empty())
            failed = left ? "the firmware did not start under NAD " + std::to_string(target) + " within " +
                                std::to_string(FirmwareStartTimeoutMs) + " ms"
                          : "leaving the boot loader failed";
        ok = ok && started;
    } else if (failed.empty()) {
        failed = "cancelled";
    }

    // The row takes its new NAD only when the change was written and the firmware then started
    // under it.
    if (nadChanged && ok) {
        fMBXComm->SetNAD(Row.NewNAD);
        dev->SetNAD(Row.NewNAD);
        dev->SetNewNAD(0);
    }
    if (ok) {
        dev->SetStatus(TMBXStatus::isOK);
        if (Fw) {
            dev->SetTransferDate(now);
            dev->SetVersion(MBXVersionText(fMBXHeader.major, fMBXHeader.minor, fMBXHeader.release, fMBXHeader.build));
            dev->SetCardID(fMBXHeader.card_id);
        }
    } else {
        // Cancelled takes precedence; otherwise a firmware that did not start gives "no firmware",
        // and any other failure gives error.
        dev->SetStatus(canceled ? TMBXStatus::isCancelled : !started ? TMBXStatus::isNoFirmware : TMBXStatus::isError);
        if (canceled && !fWaitCancelled)
            failed += "; the module waits in its boot loader";
        // If the firmware started but the module failed elsewhere, the detail records the NAD the
        // module now answers under.
        if (started && target != dev->NAD())
            failed += "; the module now runs under NAD " + std::to_string(target);
        SetDetail(dev, failed);
    }
    fUser.RowStatusChanged(*dev);
    fMBXComm->Disconnect();
    out.Ok = ok;
    out.Canceled = canceled;
    return out;
}

bool TWorkflowSession::WaitForFirmwareStart(int32_t NAD, int TimeoutMs)
{
    fWaitCancelled = false;
    // The message counter is reset so that announcements are counted afresh under this NAD.
    fMBXComm->SetNAD(NAD);
    fMBXComm->SetMsgCounter(0);
    const int64_t start = platform::TickCount();
    int64_t reported = -kProgressEveryMs;
    for (;;) {
        const int64_t elapsed = platform::TickCount() - start;
        // Only an announcement heard during this wait proves that the firmware runs: the flag alone
        // may still hold what an earlier module, or this one before its boot loader, announced.
        const TNADEntry* e = fMBXComm->NADList().GetByNAD(NAD);
        if (e && e->TimeStamp() >= start && !e->BootLoaderActive() && !fMBXComm->BootLoaderActive())
            return true;
        // With TimeoutMs 0 the NAD list is checked once before false is returned. std::max keeps
        // the progress maximum at 1 or more.
        if (elapsed >= TimeoutMs)
            return false;
        if (elapsed - reported >= kProgressEveryMs) {
            reported = elapsed;
            bool cancel = false;
            fUser.Progress(uint32_t(elapsed), uint32_t(std::max(TimeoutMs, 1)), cancel);
            if (cancel) {
                // fWaitCancelled lets the caller tell a cancel apart from a timeout, since both
                // return false.
                fWaitCancelled = true;
                return false;
            }
        }
        platform::SleepMs(2);
        platform::ProcessMessages();
    }
}

// ---- reading back ----

TRunResult TWorkflowSession::ReadFirmware(const std::string& Folder)
{
    return Guarded([&] { return DoReadBack(false, Folder); });
}

TRunResult TWorkflowSession::ReadConfiguration(const std::string& Folder)
{
    return Guarded([&] { return DoReadBack(true, Folder); });
}

TRunResult TWorkflowSession::DoReadBack(bool Configuration, const std::string& Folder)
{
    std::error_code ec;
    if (Folder.empty() || CheckedCount() == 0)
        return TRunResult::rrRefused;
    // A missing folder is refused before any module is touched.
    if (!fs::is_directory(Folder, ec)) {
        fUser.ShowMessage("Folder \"" + Folder + "\" does not exist.");
        return TRunResult::rrRefused;
    }
    ResetStatuses();
    const std::vector<TMBXDevice*> rows = fModules.List();
    const int checkedRows = CheckedCount();
    int count = 0;
    bool anyFailed = false, anyCancelled = false;
    for (TMBXDevice* d : rows) {
        if (!Contains(d) || !Checked(d))
            continue;
        // In a configuration read, rows that cannot accept a configuration are marked and skipped
        // without counting.
        if (Configuration && !d->CanAcceptConfig()) {
            SetModuleStatus(d, TMBXStatus::isNoConfiguration);
            continue;
        }
        ++count;
        const TModuleOutcome out = ReadBackOne(d, Configuration, Folder, count, checkedRows);
        anyFailed = anyFailed || (!out.Ok && !out.Canceled);
        anyCancelled = anyCancelled || out.Canceled;
        if (out.Canceled || out.EndRun)
            break;
    }
    fUser.ProgressHide();
    return anyCancelled ? TRunResult::rrCancelled : anyFailed ? TRunResult::rrFailed : TRunResult::rrDone;
}

TWorkflowSession::TModuleOutcome TWorkflowSession::ReadBackOne(TMBXDevice* Device, bool Configuration,
                                                               const std::string& Folder, int Count, int CheckedRows)
{
    TModuleOutcome out;
    // A NAD out of range fails only this module; the run goes on.
    if (Device->NAD() < 0 || Device->NAD() > mbx::MaxNAD) {
        SetDetail(Device, "NAD out of range");
        SetModuleStatus(Device, TMBXStatus::isError);
        return out;
    }
    if (!ConnectTo(Device->NAD())) {
        SetDetail(Device, "connecting to the controller failed");
        SetModuleStatus(Device, TMBXStatus::isError);
        fUser.ShowMessage(wftext::ErrorConnecting);
        out.EndRun = true;
        return out;
    }
    std::string failed;
    if (!fMBXComm->MBX_StartBoot())
        failed = "starting the boot loader failed";
    DelayMs(kBootSettleMs);
    SetModuleStatus(Device, Configuration ? TMBXStatus::isReadingConfiguration : TMBXStatus::isReadingFirmware);
    fProgressPercentage = 0;
    fUser.ProgressShow("Reading...",
                       ModuleText(Configuration ? "Reading configuration" : "Reading firmware", Count, CheckedRows),
                       true, Configuration);
    bool canceled = false;
    std::unique_ptr<TMemoryStream> stream;
    if (failed.empty()) {
        StartTransfer(Device);
        // The configuration is read from ConfigurationAddress with length 0, up to its zero byte;
        // the firmware is read for CodeSize bytes from address 0.
        stream = Configuration ? fMBXComm->ReadCode(ConfigurationAddress, 0, canceled)
                               : fMBXComm->ReadCode(0, Device->CodeSize(), canceled);
        EndTransfer();
    }
    bool ok = false;
    if (stream) {
        const std::string path = ReadBackFileName(Folder, Device->CardID(), Device->NAD(), Configuration ? ".ini" : ".bin");
        if (!path.empty() && SaveReadBack(path, *stream)) {
            ok = true;
            Device->SetStatus(TMBXStatus::isOK);
        } else {
            failed = "cannot create file \"" + path + "\"";
            fUser.ShowMessage("Cannot create file \"" + path + "\".");
            Device->SetStatus(TMBXStatus::isError);
            out.EndRun = true; // the next module would fail the same way
        }
    } else {
        // A read that ended without a zero byte gets its own text, which takes the place of the
        // general failure text.
        if (failed.empty() && fMBXComm->ReadCodeEnd() == TReadCodeEnd::rcNoZeroByte)
            failed = "no closing zero byte between 0xC000 and 0xFFFF";
        if (failed.empty())
            failed = canceled ? "reading cancelled" : Configuration ? "reading the configuration failed"
                                                                   : "reading the firmware failed";
        Device->SetStatus(canceled ? TMBXStatus::isCancelled : TMBXStatus::isError);
    }
    fUser.RowStatusChanged(*Device);
    if (!canceled) {
        fWaitCancelled = false;
        // The firmware is awaited under the communicator's current NAD, because a read-back does
        // not change the module's NAD.
        const bool started = fMBXComm->MBX_ExitBoot() && WaitForFirmwareStart(fMBXComm->NAD(), FirmwareStartTimeoutMs);
        if (fWaitCancelled) {
            canceled = true;
            ok = false;
            failed += std::string(failed.empty() ? "" : "; ") + "cancelled while waiting for the firmware to start";
            Device->SetStatus(TMBXStatus::isCancelled);
        } else if (!started) {
            ok = false;
            failed += std::string(failed.empty() ? "" : "; ") + "the firmware did not start within " +
                      std::to_string(FirmwareStartTimeoutMs) + " ms";
            Device->SetStatus(TMBXStatus::isNoFirmware);
        }
        fUser.RowStatusChanged(*Device);
    } else {
        // After a cancel the boot loader is not left, so the module waits in it.
        failed += "; the module waits in its boot loader";
    }
    if (!failed.empty())
        SetDetail(Device, failed);
    fMBXComm->Disconnect();
    out.Ok = ok;
    out.Canceled = canceled;
    return out;
}

// ---- bus quality ----

std::unique_ptr<TBusQualityMeter> TWorkflowSession::StartBusTest()
{
    if (fBusy)
        return nullptr;
    // No controller is claimed here. Only checked rows are measured.
    fMBXComm->Disconnect();
    std::vector<const TMBXDevice*> modules;
    for (const TMBXDevice* d : fModules.List())
        if (Checked(d))
            modules.push_back(d);
    auto meter = std::make_unique<TBusQualityMeter>(Comm());
    meter->Start(modules);
    return meter;
}
