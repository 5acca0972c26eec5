// Shared fixtures of the workflow and command-line tests: virtual module configurations, firmware
// images and Intel HEX files made on the fly, and a workflow user that records what it is told.
#pragma once

#include "sim/SimModuleBus.h"
#include "sim/SimModules.h"
#include "sim/Simulator.h"
#include "operations/Operations.h"
#include "session/WorkflowSession.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

sim::SimModuleConfig SimModule(uint32_t nad, uint16_t cardId, uint32_t serial, const std::string& config = {});

// A firmware image with a recognisable byte pattern and, when it is long enough, a header.
std::vector<uint8_t> FirmwareImage(size_t size, uint16_t cardId, uint8_t major, uint8_t minor = 1,
                                   uint8_t release = 0, uint8_t build = 0);

// 16-byte data records and the end record; breakChecksum spoils every record's checksum.
void WriteHexFile(const std::string& path, const std::vector<uint8_t>& img, bool breakChecksum = false);

// The simulator with controller NAD 5 on 127.0.0.2 and, when asked, NAD 3 on 127.0.0.3.
struct TSimRig {
    std::unique_ptr<sim::TSimulator> simulator;
    sim::TSimModuleBus* bus = nullptr; // the last controller's module bus

    bool Start(const std::vector<sim::SimModuleConfig>& modules, const std::vector<sim::SimModuleConfig>& second = {},
               std::string* error = nullptr);
    // Starts with these modules, then scans them into a new session bound to controller 5 that
    // runs with settings, its module detection set to 1000 ms; null when not every module was found.
    std::unique_ptr<TWorkflowSession> Scanned(IWorkflowUser& user, const std::vector<sim::SimModuleConfig>& modules,
                                              TCommSettings settings = {});
    void Stop()
    {
        simulator.reset();
        bus = nullptr;
    }
};

class TRecordingUser : public IWorkflowUser {
public:
    std::vector<std::string> messages, warnings, progressTexts;
    std::vector<TMessageKind> kinds; // one per message
    std::string title;
    std::vector<std::pair<int32_t, TMBXStatus>> statuses;
    int changes = 0;
    bool confirm = false;     // the answer to every warning
    bool cancelArmed = false; // every progress call asks to cancel
    std::function<void(const TMBXDevice&)> onStatus;
    std::function<void(uint32_t, uint32_t)> onProgress;

    void ProgressShow(const std::string& Title, const std::string& Text, bool, bool) override
    {
        title = Title;
        progressTexts.push_back(Text);
    }
    void Progress(uint32_t Pos, uint32_t Max, bool& Cancel) override
    {
        if (onProgress)
            onProgress(Pos, Max);
        if (cancelArmed)
            Cancel = true;
    }
    void ProgressHide() override {}
    void RowStatusChanged(const TMBXDevice& Device) override
    {
        statuses.push_back({Device.NAD(), Device.Status()});
        if (onStatus)
            onStatus(Device);
    }
    void ModulesChanged() override { ++changes; }
    bool ConfirmWarning(const std::string& Text) override
    {
        warnings.push_back(Text);
        return confirm;
    }
    void ShowMessage(const std::string& Text, TMessageKind Kind) override
    {
        messages.push_back(Text);
        kinds.push_back(Kind);
    }
    bool Saw(int32_t nad, TMBXStatus status) const
    {
        return std::find(statuses.begin(), statuses.end(), std::make_pair(nad, status)) != statuses.end();
    }
};

} // namespace testsupport
