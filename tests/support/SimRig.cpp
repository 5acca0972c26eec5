// The simulator host of the workflow tests. Apart from the other fixtures because it opens UDP
// sockets through the simulator's POSIX host: the tests that run under Wine do without it.
#include "Fixtures.h"

#include "link/uCommSettings.h"

namespace testsupport {

bool TSimRig::Start(const std::vector<sim::SimModuleConfig>& modules, const std::vector<sim::SimModuleConfig>& second,
                    std::string* error)
{
    simulator = std::make_unique<sim::TSimulator>();
    simulator->SetModuleBusFactory([this](const std::vector<sim::SimModuleConfig>& m, uint32_t seed) {
        auto made = std::make_unique<sim::TSimModuleBus>(m, seed);
        bus = made.get();
        return made;
    });
    sim::SimControllerConfig c;
    c.nad = 5;
    c.ip = "127.0.0.2";
    c.modules = modules;
    if (!simulator->AddController(c))
        return false;
    if (!second.empty()) {
        c.nad = 3;
        c.ip = "127.0.0.3";
        c.modules = second;
        if (!simulator->AddController(c))
            return false;
    }
    return simulator->Start(error);
}

std::unique_ptr<TWorkflowSession> TSimRig::Scanned(IWorkflowUser& user,
                                                   const std::vector<sim::SimModuleConfig>& modules,
                                                   TCommSettings settings)
{
    if (!Start(modules))
        return nullptr;
    settings.TimeoutMBXDetection = 1000;
    auto s = std::make_unique<TWorkflowSession>(user);
    s->SetCommSettings(settings);
    s->ChooseKorvo(5);
    if (ScanMBXDevices(*s) != TRunResult::rrDone || s->Modules().Count() != int(modules.size()))
        return nullptr;
    return s;
}

} // namespace testsupport
