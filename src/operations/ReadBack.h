// The read-back runs: the firmware (its code size from the card information) or the configuration
// (0xC000 up to its zero byte) of every checked row into Folder/"<card> <NAD>.bin" / ".ini", each
// module's firmware started again afterwards.
#pragma once

#include "session/Operation.h"
#include "operations/RunSteps.h"

#include <cstdint>
#include <memory>
#include <string>

class TMBXDevice;
class TMemoryStream;

// The card name as one file-name component: path separators, "..", control and reserved
// characters replaced, so that it can never leave the folder it is joined to.
std::string SafeFileNameComponent(const std::string& Name);
// Folder + card name + " " + NAD + Ext (".bin" / ".ini"), or empty when the folder is empty or the
// result would not lie directly inside the folder.
std::string ReadBackFileName(const std::string& Folder, int32_t CardID, int32_t NAD, const std::string& Ext);

class TReadBack : public IOperation {
public:
    // Configuration: the configuration, else the firmware. Checked rows of a card type without a
    // configuration get "no configuration".
    TReadBack(bool Configuration, std::string Folder) : fConfiguration(Configuration), fFolder(std::move(Folder)) {}
    const char* Name() const override
    {
        return fConfiguration ? "the configuration read-back" : "the firmware read-back";
    }
    TRunResult Run(TRunContext& C) override;

private:
    TModuleOutcome ReadBackOne(TRunContext& C, TMBXDevice* Device, int Count, int CheckedRows);
    // Boot loader, then the firmware or the configuration. None after a failure or a cancel.
    std::unique_ptr<TMemoryStream> ReadModuleMemory(TRunContext& C, TMBXDevice* Device, int Count, int CheckedRows,
                                                    std::string& Failed, bool& Canceled);
    bool SaveModuleFile(TRunContext& C, TMBXDevice* Device, const TMemoryStream& Stream, std::string& Failed);

    bool fConfiguration;
    std::string fFolder;
};
