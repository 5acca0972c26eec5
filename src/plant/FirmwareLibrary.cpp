/*
 * Builds a firmware library from a folder. Load lists the ".hex" files and sorts them by path.
 * ReadFirmwareFile reads each file with the HEX reader, checks its length, prepares the image and
 * takes the card and version from its header. Accepted files go through AddFile, which chooses the
 * targets again after every file: the newest version per card, with no target for a card that has
 * conflicting images of one version.
 */
#include "plant/FirmwareLibrary.h"

#include "modules/uIntelHex.h"
#include "operations/Operations.h"
#include "session/WorkflowSession.h"
#include "operations/Operations.h"
#include "operations/RunSteps.h"
#include "platform/Utf8Path.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

TFirmwareVersion TFirmwareVersion::Of(const TMBXHeader& Header)
{
    TFirmwareVersion v;
    v.Parts = {Header.major, Header.minor, Header.release, Header.build};
    return v;
}

bool TFirmwareVersion::Parse(const std::string& Text, TFirmwareVersion& Version)
{
    TFirmwareVersion v;
    size_t part = 0;
    int value = -1;
    for (char c : Text) {
        if (c >= '0' && c <= '9') {
            // Digits accumulate into the current part; a part above 255 rejects the text, e.g.
            // "3.256" fails at the 6.
            value = (value < 0 ? 0 : value * 10) + (c - '0');
            if (value > 255)
                return false;
        } else if (c == '.' && value >= 0 && part < 3) {
            v.Parts[part++] = uint8_t(value);
            value = -1;
        } else {
            return false;
        }
    }
    // Empty text or a trailing dot leaves value at -1, so "" and "3.1." fail.
    if (value < 0)
        return false;
    // The last number fills the next slot and the unfilled parts stay 0, so "3.1" gives 3, 1, 0,
    // 0; Version is written only on success.
    v.Parts[part] = uint8_t(value);
    Version = v;
    return true;
}

std::string TFirmwareVersion::Text() const
{
    return MBXVersionText(Parts[0], Parts[1], Parts[2], Parts[3]);
}

int TFirmwareFile::Blocks() const
{
    // Rounds up: with a 128-byte block, 300 bytes give 3 blocks.
    return Image ? int((Image->Size() + mbx::MaxBlock - 1) / mbx::MaxBlock) : 0;
}

namespace {

std::string Sha256Hex(const TMemoryStream& Bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, Bytes.Memory(), Bytes.Size());
    std::string text;
    char pair[3];
    for (unsigned char b : digest) {
        std::snprintf(pair, sizeof(pair), "%02x", b);
        text += pair;
    }
    return text;
}

bool ReadWholeFile(const std::string& Path, std::string& Bytes)
{
    std::ifstream in(platform::PathFromUtf8(Path), std::ios::binary);
    if (!in)
        return false;
    Bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reaching end of file is not a failure; only a stream error counts.
    return !in.bad();
}

// One file of the folder: accepted with its prepared image, or the reason it is left out.
bool ReadFirmwareFile(const fs::path& Path, TFirmwareFile& File, TRefusedFirmware& Refused)
{
    File.Path = platform::Utf8FromPath(Path);
    File.FileName = platform::Utf8FromPath(Path.filename());
    Refused.FileName = File.FileName;
    std::unique_ptr<TMemoryStream> image;
    THexReadReport report;
    try {
        int start = 0, length = 0;
        image = HexFileToStream(File.Path, start, length, report);
    } catch (const std::exception& e) {
        image.reset();
        // If the reader had already refused the file, its rule and text are kept; otherwise the
        // exception message becomes the detail.
        if (!report.Refused())
            report.Detail = e.what();
    }
    if (!image) {
        Refused.Line = report.Line;
        Refused.Rule = report.Refused() ? HexRuleName(report.Rule) : "file";
        Refused.Reason = report.Refused() ? report.Text() : "unreadable: " + report.Detail;
        return false;
    }
    if (image->Size() < MinFirmwareImageSize) {
        Refused.Rule = "header";
        Refused.Reason = "image too short for its header: " + std::to_string(image->Size()) + " bytes (at least " +
                         std::to_string(MinFirmwareImageSize) + ")";
        return false;
    }
    // The raw file is read a second time only to get FileSize.
    std::string bytes;
    if (!ReadWholeFile(File.Path, bytes)) {
        Refused.Rule = "file";
        Refused.Reason = "unreadable";
        return false;
    }
    // The image is prepared before the header is read and the hash taken, so both describe the
    // image as a send writes it.
    PrepareMBXFirmwareImage(*image);
    TMBXHeader header;
    ReadMBXHeader(image.get(), header);
    File.CardID = header.card_id;
    File.Version = TFirmwareVersion::Of(header);
    File.Image = std::move(image);
    File.FileSize = bytes.size();
    File.Sha256 = Sha256Hex(*File.Image);
    return true;
}

bool SameImage(const TFirmwareFile& A, const TFirmwareFile& B)
{
    return A.Image->Size() == B.Image->Size() &&
           std::equal(A.Image->Memory(), A.Image->Memory() + A.Image->Size(), B.Image->Memory());
}

} // namespace

TFirmwareLibrary TFirmwareLibrary::Load(const std::string& Folder)
{
    TFirmwareLibrary library;
    library.fFolder = Folder;
    std::vector<fs::path> paths;
    std::error_code ec;
    // An error from the iterator or from is_regular_file stops the loop; the library then returns
    // with fError set and no files at all.
    for (fs::directory_iterator it(platform::PathFromUtf8(Folder), ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec) && LowerExtension(platform::Utf8FromPath(it->path().filename())) == ".hex")
            paths.push_back(it->path());
    if (ec) {
        library.fError = "cannot read the folder \"" + Folder + "\": " + ec.message();
        return library;
    }
    // Sorting makes the order independent of the order the directory lists its entries.
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
        TFirmwareFile file;
        TRefusedFirmware refused;
        if (ReadFirmwareFile(p, file, refused))
            library.AddFile(std::move(file));
        else
            library.AddRefused(std::move(refused));
    }
    return library;
}

void TFirmwareLibrary::AddFile(TFirmwareFile File)
{
    fFiles.push_back(std::move(File));
    ChooseTargets();
}

// The newest version per card. Two files of one card and version with different images make the
// card's choice a guess at any version, so the card is refused as a whole.
void TFirmwareLibrary::ChooseTargets()
{
    fTargets.clear();
    fCardRefusals.clear();
    for (size_t i = 0; i < fFiles.size(); ++i) {
        const TFirmwareFile& f = fFiles[i];
        // Each pair is compared once. Only the first conflict per card is recorded, naming the
        // earlier file first.
        for (size_t j = 0; j < i; ++j) {
            const TFirmwareFile& g = fFiles[j];
            if (g.CardID == f.CardID && g.Version == f.Version && !SameImage(f, g) && !fCardRefusals.count(f.CardID))
                fCardRefusals[f.CardID] = g.FileName + " and " + f.FileName + ": version " + f.Version.Text() +
                                          " twice with different content";
        }
        auto it = fTargets.find(f.CardID);
        // Only a strictly newer version replaces the target, so among equal versions the earlier
        // file stays.
        if (it == fTargets.end() || fFiles[it->second].Version < f.Version)
            fTargets[f.CardID] = i;
    }
    // A refused card loses its target even when a newer version is unambiguous: 1.0 twice with
    // different images plus one 2.0 leaves no target.
    for (const auto& [card, reason] : fCardRefusals)
        fTargets.erase(card);
}

const TFirmwareFile* TFirmwareLibrary::TargetFor(int32_t CardID) const
{
    const auto it = fTargets.find(CardID);
    // The pointer points into fFiles, so a later AddFile that grows the vector can invalidate it.
    return it == fTargets.end() ? nullptr : &fFiles[it->second];
}

std::string TFirmwareLibrary::CardRefusal(int32_t CardID) const
{
    const auto it = fCardRefusals.find(CardID);
    return it == fCardRefusals.end() ? std::string() : it->second;
}
