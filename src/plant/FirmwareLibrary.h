// A folder of firmware files as the plant update sees it: every ".hex" file read with the strict
// HEX reader, its header naming card and version, and for each card the newest version as the
// target. Files the reader refuses are listed with their line and rule and left out; a card with two
// different files of one version is refused as a whole, both files named, since nobody can tell
// which of them is meant.
#pragma once

#include "modules/uMBXHelper.h"
#include "platform/TMemoryStream.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A firmware version as four numbers, compared number by number.
struct TFirmwareVersion {
    std::array<uint8_t, 4> Parts{};
    static TFirmwareVersion Of(const TMBXHeader& Header);
    // "3.1.0.7" (also "3.1": missing parts are 0). False for anything else.
    static bool Parse(const std::string& Text, TFirmwareVersion& Version);
    std::string Text() const;
    auto operator<=>(const TFirmwareVersion&) const = default;
};

struct TFirmwareFile {
    std::string Path;
    std::string FileName;                   // the name within the folder
    int32_t CardID = 0;
    TFirmwareVersion Version;
    std::shared_ptr<const TMemoryStream> Image; // code_size and crc set, as a send writes it
    size_t FileSize = 0;                    // bytes of the HEX file
    std::string Sha256;                     // of the image, lower-case hexadecimal (as the history
                                            // of a send or a verify of the same file has it)
    int Blocks() const;                     // 128-byte blocks of the image
};

struct TRefusedFirmware {
    std::string FileName;
    int Line = 0;       // 0: the file as a whole
    std::string Rule;   // the reader's rule, or "header"
    std::string Reason;
};

class TFirmwareLibrary {
public:
    // Reads every ".hex" file directly inside Folder (any letter case), in name order. Error is set
    // when the folder cannot be listed.
    static TFirmwareLibrary Load(const std::string& Folder);

    const std::string& Folder() const { return fFolder; }
    const std::string& Error() const { return fError; }
    const std::vector<TFirmwareFile>& Files() const { return fFiles; }
    const std::vector<TRefusedFirmware>& Refused() const { return fRefused; }
    // The newest file for the card; none when the folder has no file for it or the card is refused.
    const TFirmwareFile* TargetFor(int32_t CardID) const;
    // Why the card gets no image although files for it exist ("a.hex and b.hex: ..."); empty otherwise.
    std::string CardRefusal(int32_t CardID) const;
    // At least one card has a target.
    bool Usable() const { return !fTargets.empty(); }

    // Takes a file that the reader accepted (used by Load; tests build libraries with it too).
    void AddFile(TFirmwareFile File);
    void AddRefused(TRefusedFirmware Refused) { fRefused.push_back(std::move(Refused)); }

private:
    void ChooseTargets();

    std::string fFolder;
    std::string fError;
    std::vector<TFirmwareFile> fFiles;
    std::vector<TRefusedFirmware> fRefused;
    std::map<int32_t, size_t> fTargets;          // card -> index into fFiles
    std::map<int32_t, std::string> fCardRefusals;
};
