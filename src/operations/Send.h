// The send: the checked rows' new NADs, the loaded firmware and the loaded configuration written
// to the modules through their boot loader (TSendRun drives it), with the checks that come first:
// rows no run may touch, colliding new NADs, a configuration too large, old firmware.
#pragma once

#include "link/uCommSettings.h"
#include "modules/uMBXDevices.h"
#include "platform/TMemoryStream.h"
#include "session/Operation.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TModuleTable;

// The three choices of the send command ("NAD", "Firmware", "Configuration" check boxes).
struct TSendChoices {
    bool NewNAD = false;
    bool Firmware = false;
    bool Configuration = false;
};

// How many modules the send run may write at once on a module bus of BitRate bit/s: as many as the
// bus carries while one of them pauses for its block (the frames of a verified 128-byte block, both
// ways, against the pause plus those frames), at least 1 and at most MaxParallelSendsLimit (link/uCommSettings.h).
int MaxParallelSends(int BitRate);

// A checked row as the send run found it when it started.
struct TSendRow {
    TMBXDevice* Device = nullptr;
    int32_t NewNAD = 0;
    // The image this row gets instead of the loaded firmware (the plant update picks one per card).
    std::shared_ptr<const TMemoryStream> Firmware;
};
// The checked rows in table order, each with its new NAD.
std::vector<TSendRow> CheckedSendRows(const TModuleTable& Table);
// Of Rows, those a send with these choices writes to.
std::vector<TMBXDevice*> SendTargets(const std::vector<TSendRow>& Rows, bool Fw, bool Cfg, bool SendNewNAD);
// One text per pair of rows that would end on one NAD; none when the new NADs are unique.
std::vector<std::string> NADConflicts(const TMBXDeviceList& Modules, const std::vector<TSendRow>& Rows);
// "Duplicating NADs, write cancelled!" and, on the next line, the rows that collide.
std::string DuplicatingNADsText(const TMBXDeviceList& Modules, const std::vector<TSendRow>& Rows);
// No two checked rows would end on one NAD. True when SendNewNAD is false.
bool NewNADsAreUnique(const TModuleTable& Table, bool SendNewNAD);
// The card-id warning for one module: the warning's own text, then the module's NAD and card and
// the card the firmware was made for.
std::string CardIdWarningText(const TMBXDevice& Device, int32_t FirmwareCardID);

// The run itself, module after module in table order; each row ends ok, error, cancelled or no
// firmware, with its reason naming the failed stage. With the session's ParallelSends above 1, up
// to that many modules are written at once (each with exactly the frames, pauses and waits it gets
// alone); the next row starts as soon as one ends. Firmware / Configuration count only when loaded.
class TSend : public IOperation {
public:
    explicit TSend(const TSendChoices& Choices) : fChoices(Choices) {}
    const char* Name() const override { return "the send"; }
    TRunResult Run(TRunContext& C) override;

private:
    // The modules the run may write at once, the user told when the setting asks for more.
    static int EffectiveParallelSends(TRunContext& C);

    TSendChoices fChoices;
};
