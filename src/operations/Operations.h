// The front ends' commands on a session's modules, one call each: every one builds its operation
// and runs it through TWorkflowSession::Run (busy guard, controller claim, errors shown).
#pragma once

#include "operations/BusQualityMeter.h"
#include "operations/ModuleScan.h"
#include "operations/ReadBack.h"
#include "operations/RunSteps.h"
#include "operations/Send.h"
#include "operations/Verify.h"
#include "session/WorkflowSession.h"

#include <memory>
#include <string>
#include <vector>


// The "Scan MBX" command: detection behind the chosen controller, card information, rows sorted
// ascending by NAD, check states applied. rrFailed with "Error connecting to Korvo." when the
// controller cannot be reached; rrCancelled leaves the table empty.
TRunResult ScanMBXDevices(TWorkflowSession& Session);
// Detection only: one row per NAD heard, judged duplicate or unreliable, no card information.
TRunResult DetectMBXModules(TWorkflowSession& Session);
// Asks the modules sharing this row's NAD to give it up, then scans again.
TRunResult SplitModule(TWorkflowSession& Session, TMBXDevice* Device);
// No two checked rows would end on one NAD (see NADConflicts). True when SendNewNAD is false.
bool NewNADsAreUnique(const TWorkflowSession& Session, bool SendNewNAD);
// The "Send" command: conflict test ("Duplicating NADs, write cancelled!"), the run, then every
// row's new NAD cleared.
TRunResult WriteNewNADs(TWorkflowSession& Session, const TSendChoices& Choices);
// Firmware (CodeSize bytes from 0) of every checked row into Folder/"<card> <NAD>.bin".
TRunResult ReadFirmware(TWorkflowSession& Session, const std::string& Folder);
// Configuration of every checked row of a configuration-capable card type into
// Folder/"<card> <NAD>.ini"; other checked rows get "no configuration".
TRunResult ReadConfiguration(TWorkflowSession& Session, const std::string& Folder);
// Reads the firmware of every checked row back and compares it with the loaded firmware.
TRunResult VerifyFirmware(TWorkflowSession& Session, std::vector<TVerifyResult>& Results);
// Disconnects the module communicator and starts a measurement of the checked modules over the
// controller communicator. None while busy or while the controller is in use. Keep the session
// alive while the meter lives.
std::unique_ptr<TBusQualityMeter> StartBusTest(TWorkflowSession& Session);
