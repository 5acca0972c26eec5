/*
 * Keeps one controller's NAD and password together with a TCommunicator it owns, passes each
 * change on to it and closes it on destruction. DosDateTimeText turns the packed transfer date
 * into text. TKorvoList holds raw controller pointers and deletes them only in Clear.
 */
#include "link/uKorvo.h"

#include "platform/Platform.h"

#include <algorithm>

TKorvo::TKorvo() : fComm(std::make_unique<TCommunicator>()) {}

TKorvo::TKorvo(int32_t aNAD) : TKorvo()
{
    SetNAD(aNAD);
}

TKorvo::~TKorvo()
{
    fComm->Close();
}

void TKorvo::SetNAD(int32_t Value)
{
    // Unchanged values are not forwarded, so the communicator hears only of real changes.
    if (Value == fNAD)
        return;
    fNAD = Value;
    fComm->SetKorvoNAD(Value);
}

// The communicator receives only the PasswordHash of the UTF-16 text, and the text itself stays
// here.
void TKorvo::SetPassword(const std::string& Value)
{
    fPassword = Value;
    fComm->SetPasswordCRC(PasswordHash(platform::Utf8ToUtf16(Value), 0));
}

std::string TKorvo::ProgramDate() const
{
    return DosDateTimeText(fComm->TransferDate());
}

// Packed DOS date and time: bits 25 and up hold the years since 1980, followed by month, day, hour
// and minute, with the seconds halved in the low 5 bits. Zero or negative input gives an empty
// string, and a time of exactly 00:00:00 is passed with false as the last argument.
std::string DosDateTimeText(int32_t Packed)
{
    if (Packed <= 0)
        return {};
    const uint32_t v = static_cast<uint32_t>(Packed);
    const int year = 1980 + static_cast<int>(v >> 25);
    const int month = (v >> 21) & 15;
    const int day = (v >> 16) & 31;
    const int hour = (v >> 11) & 31;
    const int minute = (v >> 5) & 63;
    const int second = (v & 31) * 2;
    const bool midnight = hour == 0 && minute == 0 && second == 0;
    return platform::FormatLocalDateTime(year, month, day, hour, minute, second, !midnight);
}

// The list takes ownership: Clear deletes the item, while Remove only takes it out of the list.
int TKorvoList::Add(TKorvo* AItem)
{
    FItems.push_back(AItem);
    return Count() - 1;
}

int TKorvoList::AddNewKorvoByNAD(int32_t ANAD)
{
    return Add(new TKorvo(ANAD));
}

TKorvo* TKorvoList::GetItem(int Index) const
{
    return (Index >= 0 && Index < Count()) ? FItems[static_cast<size_t>(Index)] : nullptr;
}

// Searches from the end, so the controller with that NAD nearest the end of the list wins.
TKorvo* TKorvoList::GetByNAD(int32_t NAD) const
{
    for (auto it = FItems.rbegin(); it != FItems.rend(); ++it)
        if ((*it)->NAD() == NAD)
            return *it;
    return nullptr;
}

int TKorvoList::IndexOf(const TKorvo* AItem) const
{
    auto it = std::find(FItems.begin(), FItems.end(), AItem);
    return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

int TKorvoList::Remove(TKorvo* AItem)
{
    const int index = IndexOf(AItem);
    if (index >= 0)
        FItems.erase(FItems.begin() + index);
    return index;
}

void TKorvoList::Clear()
{
    while (!FItems.empty()) {
        delete FItems.back();
        FItems.pop_back();
    }
}

// The sort is stable, so items that compare equal keep their order; Compare returns a negative
// value when a should come first.
void TKorvoList::Sort(const std::function<int(const TKorvo*, const TKorvo*)>& Compare)
{
    std::stable_sort(FItems.begin(), FItems.end(),
                     [&](const TKorvo* a, const TKorvo* b) { return Compare(a, b) < 0; });
}
