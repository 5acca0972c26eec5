/*
 * Validates and converts IPv4 text, computes broadcast addresses and finds adapters in the list
 * returned by platform::ListOsAdapters. IPToCardinal packs the first group into the top byte,
 * CardinalToIP unpacks it, and GetBroadcastAddress uses both. TEthernetAdapterInfo fills one
 * adapter's address text either from the default local address or from an adapter ID, and it
 * clears itself when the default cannot be completed. TEthernetAdapterInfoList rebuilds its owned
 * items from the OS list on each Refresh.
 */
#include "link/uEthernetUtils.h"

#include "platform/NetAdapters.h"

#include <charconv>

// Accepts 7 to 15 characters of digits and dots, with each dot followed by a digit, groups of up
// to three digits worth at most 255, and at least three dots. Leading zeros pass ("010" is 10),
// and so do more than four groups: "1.2.3.4.5" is accepted here and rejected later by
// IPToCardinal.
bool IsIPAddress(const std::string& Text)
{
    if (Text.size() < 7 || Text.size() > 15 || Text[0] == '.')
        return false;
    int digits = 0, value = 0, dots = 0;
    for (size_t i = 0; i < Text.size(); ++i) {
        const char c = Text[i];
        if (c == '.') {
            if (i + 1 >= Text.size() || Text[i + 1] < '0' || Text[i + 1] > '9')
                return false;
            ++dots;
            digits = value = 0;
        } else if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            if (++digits > 3 || value > 255)
                return false;
        } else {
            return false;
        }
    }
    return dots >= 3;
}

uint32_t IPToCardinal(const std::string& Text)
{
    if (!IsIPAddress(Text))
        return 0;
    uint32_t result = 0;
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        size_t end = part < 3 ? Text.find('.', start) : Text.size();
        if (end == std::string::npos)
            return 0;
        unsigned value = 0;
        const char* first = Text.data() + start;
        const char* last = Text.data() + end;
        auto [ptr, ec] = std::from_chars(first, last, value);
        if (ec != std::errc() || ptr != last)
            return 0; // "4.5" as the last part of 1.2.3.4.5 is not a number
        result = (result << 8) | (value % 256);
        start = end + 1;
    }
    return result;
}

std::string CardinalToIP(uint32_t Value)
{
    return std::to_string(Value >> 24) + "." + std::to_string((Value >> 16) & 255) + "." +
           std::to_string((Value >> 8) & 255) + "." + std::to_string(Value & 255);
}

std::string GetBroadcastAddress(const std::string& IPAddress, const std::string& SubnetMask)
{
    const uint32_t ip = IPToCardinal(IPAddress);
    const uint32_t mask = IPToCardinal(SubnetMask);
    return CardinalToIP((ip & mask) | ~mask);
}

std::string GetLocalIPAddress()
{
    return platform::DefaultLocalIPv4();
}

bool FindAdapterByIP(const std::string& IPAddress, std::string& SubnetMask, std::string& ID,
                     std::string& DescName, std::string& Gateway)
{
    bool found = false;
    // The loop does not stop at a match, so when several adapters share the address the last one's
    // values are kept; the outputs are untouched when none matches.
    for (const auto& a : platform::ListOsAdapters()) {
        if (a.ip != IPAddress)
            continue;
        SubnetMask = a.mask;
        ID = a.id;
        DescName = a.description;
        Gateway = a.gateway;
        found = true;
    }
    return found;
}

bool FindAdapterByID(const std::string& ID, std::string& IPAddress, std::string& SubnetMask,
                     std::string& DescName, std::string& Gateway)
{
    bool found = false;
    for (const auto& a : platform::ListOsAdapters()) {
        if (a.id != ID)
            continue;
        IPAddress = a.ip;
        SubnetMask = a.mask;
        DescName = a.description;
        Gateway = a.gateway;
        found = true;
    }
    return found;
}

std::string ResolveHostName(const std::string& Name)
{
    return platform::ResolveIPv4(Name);
}

bool SplitHostPort(const std::string& Text, std::string& Host, int& Port)
{
    try {
        std::string s = Text;
        Port = -1;
        const size_t colon = Text.find(':');
        if (colon != std::string::npos) {
            const std::string portText = Text.substr(colon + 1);
            int value = 0;
            const char* first = portText.data();
            const char* last = first + portText.size();
            if (first != last && *first == '+')
                ++first;
            auto [ptr, ec] = std::from_chars(first, last, value);
            if (portText.empty() || ec != std::errc() || ptr != last)
                return false;
            Port = value;
            s = Text.substr(0, colon);
        }
        if (!s.empty() && !IsIPAddress(s))
            s = ResolveHostName(s);
        Host = s;
        return true;
    } catch (...) {
        return false;
    }
}

// No gateway is passed in, so Gateway stays empty.
TEthernetAdapterInfo::TEthernetAdapterInfo(const std::string& AID, const std::string& ADescName,
                                           const std::string& AIPAddress, const std::string& ASubnetMask)
    : FIPAddress(AIPAddress), FSubnetMask(ASubnetMask),
      FBroadcastAddress(GetBroadcastAddress(AIPAddress, ASubnetMask)), FDescName(ADescName), FID(AID)
{
}

void TEthernetAdapterInfo::Clear()
{
    FIPAddress.clear();
    FSubnetMask.clear();
    FBroadcastAddress.clear();
    FGateway.clear();
    FDescName.clear();
    FID.clear();
}

// Any failed step clears every field, including those FindAdapterByIP had already filled, so a
// false result leaves the object empty.
bool TEthernetAdapterInfo::GetDefault()
{
    FIPAddress = GetLocalIPAddress();
    if (IsIPAddress(FIPAddress) && FindAdapterByIP(FIPAddress, FSubnetMask, FID, FDescName, FGateway) &&
        IsIPAddress(FSubnetMask)) {
        FBroadcastAddress = GetBroadcastAddress(FIPAddress, FSubnetMask);
        if (IsIPAddress(FBroadcastAddress))
            return true;
    }
    Clear();
    return false;
}

// Fields change only when the ID is found; unlike GetDefault, the broadcast is computed without
// checking the mask.
bool TEthernetAdapterInfo::SetByID(const std::string& EthAdapterID)
{
    std::string ip, mask, desc, gateway;
    if (!FindAdapterByID(EthAdapterID, ip, mask, desc, gateway))
        return false;
    FIPAddress = ip;
    FSubnetMask = mask;
    FDescName = desc;
    FGateway = gateway;
    FID = EthAdapterID;
    FBroadcastAddress = GetBroadcastAddress(FIPAddress, FSubnetMask);
    return true;
}

void TEthernetAdapterInfoList::Clear()
{
    while (!fItems.empty())
        fItems.pop_back(); // last to first
}

// The OS list is fetched before the old items are dropped. Items made here have no gateway, since
// the constructor takes none.
void TEthernetAdapterInfoList::Refresh()
{
    const auto adapters = platform::ListOsAdapters();
    Clear();
    for (const auto& a : adapters)
        fItems.push_back(std::make_unique<TEthernetAdapterInfo>(a.id, a.description, a.ip, a.mask));
}

// Out-of-range indexes are ignored.
void TEthernetAdapterInfoList::Delete(int AIndex)
{
    if (AIndex >= 0 && AIndex < Count())
        fItems.erase(fItems.begin() + AIndex);
}

TEthernetAdapterInfo* TEthernetAdapterInfoList::GetItem(int Index) const
{
    return (Index >= 0 && Index < Count()) ? fItems[static_cast<size_t>(Index)].get() : nullptr;
}

int TEthernetAdapterInfoList::IndexOf(const std::string& AnAdapterID) const
{
    for (int i = 0; i < Count(); ++i)
        if (fItems[static_cast<size_t>(i)]->ID() == AnAdapterID)
            return i;
    return -1;
}

// Returns nullptr for an unknown ID, because IndexOf's -1 fails GetItem's range check.
TEthernetAdapterInfo* TEthernetAdapterInfoList::GetByID(const std::string& AnAdapterID) const
{
    return GetItem(IndexOf(AnAdapterID));
}
