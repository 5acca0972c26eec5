// The split: asks the modules that share one row's NAD to give it up (each takes a NAD of its own
// or, on older modules, 0), waits while they choose, then scans again.
#pragma once

#include "session/Operation.h"

class TMBXDevice;

class TSplit : public IOperation {
public:
    explicit TSplit(TMBXDevice* Device) : fDevice(Device) {}
    const char* Name() const override { return "the split"; }
    TRunResult Run(TRunContext& C) override;

private:
    TRunResult SendSplit(TRunContext& C);

    TMBXDevice* fDevice;
};
