#include "platform/NetAdapters.h"

#include "platform/os/OsSocket.h"

#include <QNetworkInterface>

namespace platform {

std::vector<TOsAdapter> ListOsAdapters()
{
    std::vector<TOsAdapter> list;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& itf : interfaces) {
        TOsAdapter a;
        a.id = itf.name().toStdString();
        a.description = itf.humanReadableName().toStdString();
        a.ip = "0.0.0.0";
        a.mask = "0.0.0.0";
        a.running = itf.flags().testFlag(QNetworkInterface::IsUp) && itf.flags().testFlag(QNetworkInterface::IsRunning);
        a.loopback = itf.flags().testFlag(QNetworkInterface::IsLoopBack);
        for (const QNetworkAddressEntry& e : itf.addressEntries()) {
            if (e.ip().protocol() == QAbstractSocket::IPv4Protocol) {
                a.ip = e.ip().toString().toStdString();
                a.mask = e.netmask().toString().toStdString();
                break;
            }
        }
        list.push_back(std::move(a));
    }
    return list;
}

std::string DefaultLocalIPv4()
{
    std::string loopback;
    for (const TOsAdapter& a : ListOsAdapters()) {
        if (a.ip == "0.0.0.0" || !a.running)
            continue;
        if (a.loopback) {
            if (loopback.empty())
                loopback = a.ip;
            continue;
        }
        return a.ip;
    }
    return loopback;
}

std::string ResolveIPv4(const std::string& name)
{
    const std::vector<std::string> addresses = os::ResolveIPv4(name);
    return addresses.empty() ? std::string() : addresses.back();
}

} // namespace platform
