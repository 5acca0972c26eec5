/*
 * Decodes a module's card information answer into a TMBXDevice and keeps TMBXDeviceList, an
 * ordered vector of raw record pointers. LoadFromBytes reads fixed offsets of a zero-padded
 * 24-byte copy, mostly big-endian, with a little-endian transfer date. It then derives the status
 * from the version and the duplicate and boot loader flags. The list's Delete and Remove only
 * forget a pointer, while Clear destroys each distinct record once.
 */
#include "modules/uMBXDevices.h"

#include "modules/uMBXHelper.h"

#include <algorithm>
#include <cstring>

void TMBXDevice::LoadFromBytes(std::span<const uint8_t> buf)
{
    // A short answer must not make us read past its end; what is missing counts as zero.
    uint8_t info[MBXCardInfoSize] = {};
    if (!buf.empty())
        std::memcpy(info, buf.data(), std::min(buf.size(), MBXCardInfoSize));

    // Status starts at OK on every decode, so a status left over from an earlier operation is
    // replaced before the checks below.
    fStatus = TMBXStatus::isOK;
    fCardInfoKnown = true;
    fCardId = GetBE16(info + 0);
    // Bytes 8..11 are stored signed, so 0xFFFFFFFF reads as -1.
    fSerial = static_cast<int32_t>(GetBE32(info + 8));
    platform::DosFileTimeToDateTime(GetLE32(info + 12), fTransferDate); // zero when invalid
    fCodeSize = GetBE16(info + 2);
    fScanFreq = GetBE16(info + 18);
    fPowerOnTime = GetBE32(info + 20);
    fVersion = MBXVersionText(info[4], info[5], info[6], info[7]);
    // Firmware of major version 2 and older does not speak our protocol; a running boot loader
    // can still be given new firmware.
    fVersionSupported = info[4] > 2 || fBootloaderActive;

    // Later checks overwrite earlier ones: a duplicate shows isDuplicate even when its boot loader
    // is active or its version unsupported.
    if (!fVersionSupported)
        fStatus = TMBXStatus::isUnsupported;
    if (fBootloaderActive)
        fStatus = TMBXStatus::isBootActive;
    if (fDuplicate)
        fStatus = TMBXStatus::isDuplicate;
}

int TMBXDeviceList::Add(TMBXDevice* AItem)
{
    if (!AItem)
        return -1;
    fList.push_back(AItem);
    return int(fList.size()) - 1;
}

bool TMBXDeviceList::Insert(int AIndex, TMBXDevice* AItem)
{
    if (!AItem || AIndex < 0 || AIndex > Count())
        return false;
    fList.insert(fList.begin() + AIndex, AItem);
    return true;
}

void TMBXDeviceList::Delete(int AIndex)
{
    if (AIndex >= 0 && AIndex < Count())
        fList.erase(fList.begin() + AIndex);
}

int TMBXDeviceList::Remove(TMBXDevice* AItem)
{
    // An absent record gives -1, which Delete ignores, so nothing changes and -1 is returned; only
    // the first occurrence is forgotten.
    const int index = IndexOf(AItem);
    Delete(index);
    return index;
}

int TMBXDeviceList::IndexOf(const TMBXDevice* AItem) const
{
    const auto it = std::find(fList.begin(), fList.end(), AItem);
    return it == fList.end() ? -1 : int(it - fList.begin());
}

int TMBXDeviceList::AddByNad(int32_t ANad)
{
    // The new record belongs to this list and is destroyed by Clear.
    return Add(new TMBXDevice(ANad));
}

TMBXDevice* TMBXDeviceList::FindByNAD(int32_t ANad) const
{
    // Matches the current NAD, not NewNAD, searching in list order.
    for (TMBXDevice* device : fList)
        if (device->NAD() == ANad)
            return device;
    return nullptr;
}

bool TMBXDeviceList::AtLeastOneModuleHasNewNAD() const
{
    return std::any_of(fList.begin(), fList.end(), [](const TMBXDevice* d) { return d->NewNAD() != 0; });
}

void TMBXDeviceList::Sort(const std::function<int(const TMBXDevice*, const TMBXDevice*)>& Compare)
{
    // stable_sort keeps records that Compare rates equal (0) in their present order.
    std::stable_sort(fList.begin(), fList.end(),
                     [&Compare](const TMBXDevice* a, const TMBXDevice* b) { return Compare(a, b) < 0; });
}

void TMBXDeviceList::Clear()
{
    // A record added twice is still destroyed only once.
    std::vector<TMBXDevice*> owned = fList;
    // The list is emptied before any delete, so it never holds pointers to destroyed records.
    fList.clear();
    // Sorting by address puts repeated pointers side by side, so unique can drop all but one.
    std::sort(owned.begin(), owned.end());
    owned.erase(std::unique(owned.begin(), owned.end()), owned.end());
    for (TMBXDevice* device : owned)
        delete device;
}

TMBXDevice* TMBXDeviceList::Items(int AIndex) const
{
    return (AIndex >= 0 && AIndex < Count()) ? fList[size_t(AIndex)] : nullptr;
}
