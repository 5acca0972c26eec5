// The firmware image and the configuration the user loaded, as the send and verify runs use them:
// the image with its header's code size and checksum set, the configuration's bytes.
#pragma once

#include "modules/uMBXHelper.h"
#include "platform/TMemoryStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class IWorkflowUser;

// Largest configuration that fits 0xC000..0xFFFF with its closing zero byte.
inline constexpr size_t MaxConfigurationSize = 16383;
inline constexpr uint16_t ConfigurationAddress = 0xC000;
// Smallest firmware image that holds its header (bytes 80..143).
inline constexpr size_t MinFirmwareImageSize = MBXHeaderOffset + MBXHeaderSize;

// Lower-case extension with its dot (".hex").
std::string LowerExtension(const std::string& FileName);

class TLoadedFiles {
public:
    // User: told why a file was refused.
    explicit TLoadedFiles(IWorkflowUser& User);
    TLoadedFiles(const TLoadedFiles&) = delete;
    TLoadedFiles& operator=(const TLoadedFiles&) = delete;

    // Loads a ".hex" file (any letter case; another extension changes nothing and returns false).
    // Sets code_size and crc in the image's header. An unreadable or invalid file, or one whose image
    // is too short for its header, leaves no firmware loaded.
    bool OpenFirmware(const std::string& FileName);
    void ClearFirmware();
    // Loads a ".ini" file's bytes. Unreadable or longer than MaxConfigurationSize: none loaded.
    bool OpenConfiguration(const std::string& FileName);
    void ClearConfiguration();

    const TMemoryStream* Firmware() const { return fMBXFirmware.get(); }
    const std::string& FirmwareFileName() const { return fMBXFirmwareFileName; }
    // Header of the loaded image (all zero without one).
    const TMBXHeader& FirmwareHeader() const { return fMBXHeader; }
    const TMemoryStream* Configuration() const { return fMBXConfiguration.get(); }
    const std::string& ConfigurationFileName() const { return fMBXConfigurationName; }
    // Label texts: card name, "major.minor.release.build", "<n> bytes"; empty without a file.
    std::string FirmwareCardName() const;
    std::string FirmwareVersionText() const;
    std::string ConfigurationSizeText() const;

private:
    IWorkflowUser& fUser;
    std::unique_ptr<TMemoryStream> fMBXFirmware;
    std::unique_ptr<TMemoryStream> fMBXConfiguration;
    std::string fMBXFirmwareFileName;
    std::string fMBXConfigurationName;
    TMBXHeader fMBXHeader;
};
