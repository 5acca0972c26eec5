#include "platform/NetAdapters.h"

#include <QNetworkInterface>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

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
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result)
        return {};
    std::string last;
    for (addrinfo* p = result; p; p = p->ai_next) {
        char text[INET_ADDRSTRLEN] = {0};
        auto* sa = reinterpret_cast<sockaddr_in*>(p->ai_addr);
        if (inet_ntop(AF_INET, &sa->sin_addr, text, sizeof(text)))
            last = text;
    }
    freeaddrinfo(result);
    return last;
}

} // namespace platform
