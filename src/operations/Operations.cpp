/*
 * Builds the operation behind each front-end command and hands it to TWorkflowSession::Run, which
 * returns its TRunResult. WriteNewNADs also checks the request before its run and clears the new
 * NADs after it. StartBusTest does not go through Run: it claims the controller itself and hands
 * the claim to the meter it returns.
 */
#include "operations/Operations.h"

#include "operations/BusQualityMeter.h"
#include "operations/ModuleScan.h"
#include "operations/ReadBack.h"
#include "operations/Split.h"
#include "session/ControllerClaims.h"
#include "link/uCommSettings.h"
#include "modulebus/uMBXComm.h"
#include "modules/uMBXDevices.h"
#include "modules/uMBXHelper.h"
#include "platform/Platform.h"

TRunResult ScanMBXDevices(TWorkflowSession& Session)
{
    TModuleScan scan;
    return Session.Run(scan);
}

TRunResult DetectMBXModules(TWorkflowSession& Session)
{
    TModuleScan scan(TModuleScan::TScope::Detection);
    return Session.Run(scan);
}

TRunResult SplitModule(TWorkflowSession& Session, TMBXDevice* Device)
{
    TSplit split(Device);
    return Session.Run(split);
}

bool NewNADsAreUnique(const TWorkflowSession& Session, bool SendNewNAD)
{
    return NewNADsAreUnique(Session.Table(), SendNewNAD);
}

TRunResult WriteNewNADs(TWorkflowSession& Session, const TSendChoices& Choices)
{
    // A busy session refuses at once, before any of the checks below.
    if (Session.Busy())
        return TRunResult::rrRefused;
    // Each part counts only when it was chosen and there is something to send: a loaded firmware,
    // a loaded configuration, or a checked module that has a new NAD.
    const bool fw = Choices.Firmware && Session.Firmware();
    const bool cfg = Choices.Configuration && Session.Configuration();
    const bool nad = Choices.NewNAD && Session.CheckedModuleHasNewNAD();
    if (Session.CheckedCount() == 0 || !(nad || fw || cfg))
        return TRunResult::rrRefused;
    // Conflicts are tested over the checked send rows before anything is sent, so a clash refuses
    // the command without touching any module.
    if (!NewNADsAreUnique(Session, Choices.NewNAD)) {
        Session.User().ShowMessage(
            DuplicatingNADsText(Session.Modules(), CheckedSendRows(Session.Table())), TMessageKind::mkError);
        return TRunResult::rrRefused;
    }
    TSend send(Choices);
    const TRunResult result = Session.Run(send);
    // New NADs are cleared on every module whatever the run returned, including after a cancel or
    // failure.
    for (TMBXDevice* d : Session.Modules().List())
        d->SetNewNAD(0);
    Session.User().ModulesChanged();
    return result;
}

TRunResult ReadFirmware(TWorkflowSession& Session, const std::string& Folder)
{
    TReadBack read(false, Folder);
    return Session.Run(read);
}

TRunResult ReadConfiguration(TWorkflowSession& Session, const std::string& Folder)
{
    TReadBack read(true, Folder);
    return Session.Run(read);
}

TRunResult VerifyFirmware(TWorkflowSession& Session, std::vector<TVerifyResult>& Results)
{
    // Cleared first so that the caller sees only this run's results.
    Results.clear();
    TVerify verify(Results);
    return Session.Run(verify);
}

std::unique_ptr<TBusQualityMeter> StartBusTest(TWorkflowSession& Session)
{
    if (Session.Busy())
        return nullptr;
    std::unique_ptr<TControllerClaim> claim;
    if (!Session.ClaimKorvo("the bus quality measurement", claim))
        return nullptr;
    // The module communicator lets go of the link before the meter starts measuring over the
    // controller communicator.
    Session.MBXComm().Disconnect();
    std::vector<const TMBXDevice*> modules;
    for (const TMBXDevice* d : Session.Modules().List())
        if (Session.Checked(d))
            modules.push_back(d);
    auto meter = std::make_unique<TBusQualityMeter>(Session.Comm());
    // The meter keeps the claim, so the controller stays claimed for as long as the meter lives.
    meter->HoldClaim(std::move(claim));
    meter->Start(modules);
    return meter;
}
