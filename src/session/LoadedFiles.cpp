/*
 * Loads and holds the firmware image and the configuration the user chose, reporting refusals
 * through the workflow user. Each open checks the extension, drops what was loaded, then reads and
 * size-checks the file. A firmware image is prepared and its header read before it is kept, so the
 * header and the label texts match the image held. The label getters return empty text when their
 * file is not loaded.
 */
#include "session/LoadedFiles.h"

#include "modules/uMBXHelper.h"
#include "session/WorkflowUser.h"

#include "modules/uIntelHex.h"
#include "platform/Utf8Path.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace fs = std::filesystem;

std::string LowerExtension(const std::string& FileName)
{
    // The extension is taken through the platform's UTF-8 path conversion and lowered byte by
    // byte: "Data.HEX" gives ".hex", and a name without an extension gives an empty string.
    std::string ext = platform::Utf8FromPath(platform::PathFromUtf8(FileName).extension());
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext;
}

TLoadedFiles::TLoadedFiles(IWorkflowUser& User) : fUser(User) {}

bool TLoadedFiles::OpenFirmware(const std::string& FileName)
{
    // The extension is checked before anything is cleared, so a file of the wrong kind leaves the
    // loaded firmware as it was.
    if (LowerExtension(FileName) != ".hex") {
        return false;
    }
    fMBXFirmware.reset();
    fMBXHeader = TMBXHeader();
    fMBXFirmwareFileName.clear();
    std::unique_ptr<TMemoryStream> image;
    THexReadReport report;
    try {
        int start = 0, length = 0;
        image = HexFileToStream(FileName, start, length, report);
    } catch (const std::exception&) {
        image.reset();
    }
    if (!image && report.Refused())
        fUser.ShowMessage("Firmware file \"" + FileName + "\" refused: " + report.Text() + ".", TMessageKind::mkError);
    if (image && image->Size() < MinFirmwareImageSize) {
        fUser.ShowMessage("Firmware image too short: " + std::to_string(image->Size()) + " bytes (at least " +
                          std::to_string(MinFirmwareImageSize) + ").", TMessageKind::mkError);
        image.reset();
    }
    if (image) {
        // The image is prepared first and its header read after, so fMBXHeader holds the prepared
        // values.
        PrepareMBXFirmwareImage(*image);
        ReadMBXHeader(image.get(), fMBXHeader);
        fMBXFirmware = std::move(image);
        fMBXFirmwareFileName = FileName;
    }
    return fMBXFirmware != nullptr;
}

void TLoadedFiles::ClearFirmware()
{
    fMBXFirmware.reset();
    fMBXHeader = TMBXHeader();
    fMBXFirmwareFileName.clear();
}

bool TLoadedFiles::OpenConfiguration(const std::string& FileName)
{
    if (LowerExtension(FileName) != ".ini") {
        return false;
    }
    fMBXConfiguration.reset();
    fMBXConfigurationName.clear();
    std::error_code ec;
    // The size is asked first so an oversized file is refused without being read; an error here
    // (missing, unreadable) loads nothing and shows no message.
    const auto size = fs::file_size(platform::PathFromUtf8(FileName), ec);
    if (!ec && size > MaxConfigurationSize) {
        // It would not fit 0xC000..0xFFFF with its zero byte; written anyway it would run on over the
        // firmware at address 0.
        fUser.ShowMessage("Configuration file too large: " + std::to_string(size) + " bytes (at most " +
                          std::to_string(MaxConfigurationSize) + ").", TMessageKind::mkError);
    } else if (!ec) {
        auto stream = std::make_unique<TMemoryStream>();
        // The loaded size is checked again, since the file can change between the two reads: 16383
        // bytes are kept, 16384 are not.
        if (stream->LoadFromFile(FileName) && stream->Size() <= MaxConfigurationSize) {
            fMBXConfiguration = std::move(stream);
            fMBXConfigurationName = FileName;
        }
    }
    return fMBXConfiguration != nullptr;
}

void TLoadedFiles::ClearConfiguration()
{
    fMBXConfiguration.reset();
    fMBXConfigurationName.clear();
}

std::string TLoadedFiles::FirmwareCardName() const
{
    return fMBXFirmware ? CardIdToName(fMBXHeader.card_id) : std::string();
}

std::string TLoadedFiles::FirmwareVersionText() const
{
    return fMBXFirmware ? MBXVersionText(fMBXHeader.major, fMBXHeader.minor, fMBXHeader.release, fMBXHeader.build)
                        : std::string();
}

std::string TLoadedFiles::ConfigurationSizeText() const
{
    return fMBXConfiguration ? std::to_string(fMBXConfiguration->Size()) + " bytes" : std::string();
}

