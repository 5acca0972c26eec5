// The PC's network adapters and the small IPv4 text helpers the communicator uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Also accepts more than four groups; IPToCardinal rejects those.
bool IsIPAddress(const std::string& Text);
// Returns 0 for text that is not an address.
uint32_t IPToCardinal(const std::string& Text);
std::string CardinalToIP(uint32_t Value);
std::string GetBroadcastAddress(const std::string& IPAddress, const std::string& SubnetMask);
std::string GetLocalIPAddress();
// Both lookups keep the last matching adapter's values and leave the outputs untouched when none
// matches.
bool FindAdapterByIP(const std::string& IPAddress, std::string& SubnetMask, std::string& ID,
                     std::string& DescName, std::string& Gateway);
bool FindAdapterByID(const std::string& ID, std::string& IPAddress, std::string& SubnetMask,
                     std::string& DescName, std::string& Gateway);
std::string ResolveHostName(const std::string& Name);
// Host, optionally ":" and a port (-1 when absent); a host name is resolved to IPv4 text.
bool SplitHostPort(const std::string& Text, std::string& Host, int& Port);

// One adapter's address settings as text, filled by the constructor, GetDefault or SetByID;
// BroadcastAddress is derived from the address and the mask.
class TEthernetAdapterInfo {
public:
    TEthernetAdapterInfo() = default;
    TEthernetAdapterInfo(const std::string& AID, const std::string& ADescName,
                         const std::string& AIPAddress, const std::string& ASubnetMask);
    virtual ~TEthernetAdapterInfo() = default;

    void Clear();
    bool GetDefault();
    bool SetByID(const std::string& EthAdapterID);

    const std::string& IPAddress() const { return FIPAddress; }
    const std::string& SubnetMask() const { return FSubnetMask; }
    const std::string& BroadcastAddress() const { return FBroadcastAddress; }
    const std::string& Gateway() const { return FGateway; }
    const std::string& DescName() const { return FDescName; }
    const std::string& ID() const { return FID; }

private:
    std::string FIPAddress;
    std::string FSubnetMask;
    std::string FBroadcastAddress;
    std::string FGateway;
    std::string FDescName;
    std::string FID;
};

// Owns its items; a pointer from GetItem or GetByID is valid only until that item is deleted or
// the list is cleared or refreshed.
class TEthernetAdapterInfoList {
public:
    TEthernetAdapterInfoList() = default;
    virtual ~TEthernetAdapterInfoList() = default;

    int Count() const { return static_cast<int>(fItems.size()); }
    void Clear();
    void Refresh();
    void Delete(int AIndex);
    // Returns nullptr for an out-of-range index.
    TEthernetAdapterInfo* GetItem(int Index) const;
    int IndexOf(const std::string& AnAdapterID) const;
    // Compares by ID only, so a copy with an equal ID finds the list's own item.
    int IndexOf(const TEthernetAdapterInfo& AnAdapter) const { return IndexOf(AnAdapter.ID()); }
    TEthernetAdapterInfo* GetByID(const std::string& AnAdapterID) const;
    // For tests and the settings dialog: add an item the list then owns.
    void Add(std::unique_ptr<TEthernetAdapterInfo> Item) { fItems.push_back(std::move(Item)); }

private:
    std::vector<std::unique_ptr<TEthernetAdapterInfo>> fItems;
};
