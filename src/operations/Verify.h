// Verifying a module's firmware against a firmware file without writing anything: the comparison
// rule both front ends use and what a verify found on each module.
#pragma once

#include "operations/RunSteps.h"
#include "platform/TMemoryStream.h"
#include "session/Operation.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TMBXDevice;

// A code address inside one of the header fields that a send writes for each module (serial
// number, transfer date, NAD). A verify leaves these out: they differ from module to module.
bool IsPerModuleHeaderByte(size_t Address);

struct TFirmwareComparison {
    size_t Compared = 0;          // bytes compared: the image's length
    size_t Differing = 0;         // bytes that differ, the per-module header fields left out
    int64_t FirstDifference = -1; // code address of the first differing byte; -1 for none
    uint16_t ModuleCodeSize = 0;  // as the module's header stores it
    uint16_t ModuleCrc = 0;       // as the module's header stores it
    uint16_t ModuleBodyCrc = 0;   // the checksum of the module's own image (its code size long)
    // False when the module's header could not be read or its code size reaches past what was read.
    bool ModuleChecksumKnown = false;

    bool Identical() const { return Differing == 0; }
    bool ModuleChecksumMatches() const { return ModuleChecksumKnown && ModuleCrc == ModuleBodyCrc; }
};

// Image: the firmware as loaded from its file; code_size and crc are set on a copy exactly as a
// send sets them. Module: the bytes read back from code address 0 on. Bytes the module did not
// give (a short read) count as differing.
TFirmwareComparison CompareFirmware(const TMemoryStream& Image, const std::vector<uint8_t>& Module);

// How many bytes a verify reads back: the image's length, or the module's own code size when that
// is larger (its header checksum covers that much).
uint32_t VerifyReadSize(size_t ImageSize, uint16_t ModuleCodeSize);

enum class TVerifyOutcome : uint8_t {
    voIdentical, // same as the image outside the per-module header fields
    voDiffers,   // at least one byte differs
    voNotRead,   // the read-back failed or was cancelled: nothing compared
};

struct TVerifyResult {
    int32_t NAD = 0;
    TVerifyOutcome Outcome = TVerifyOutcome::voNotRead;
    TFirmwareComparison Comparison; // meaningful unless voNotRead
    std::string Problem;            // what went wrong with the module; empty when nothing did
};

// "identical" / "differs" / "not read".
std::string VerifyOutcomeName(TVerifyOutcome Outcome);
// One line for the user: "module NAD 21: identical; header checksum matches the module's image"
// or "module NAD 22: differs from 0x0123 on, 1 byte; header checksum 0x1A2B, the module's image gives 0x1A2C".
std::string VerifyResultText(const TVerifyResult& Result);

// The verify run: reads the firmware of every checked row back (nothing is written) and compares
// it with the loaded firmware (CompareFirmware). A row ends ok only when identical and running
// again, else error, cancelled or no firmware; Results holds one entry per module tried, in table
// order.
class TVerify : public IOperation {
public:
    explicit TVerify(std::vector<TVerifyResult>& Results) : fResults(Results) {}
    const char* Name() const override { return "the verify"; }
    TRunResult Run(TRunContext& C) override;

private:
    TModuleOutcome VerifyOne(TRunContext& C, TMBXDevice* Device, int Count, int CheckedRows, TVerifyResult& Result);
    std::unique_ptr<TMemoryStream> ReadFirmwareForVerify(TRunContext& C, TMBXDevice* Device, int Count,
                                                         int CheckedRows, std::string& Failed, bool& Canceled);

    std::vector<TVerifyResult>& fResults;
};
