#include "TestSupport.h"

#include "platform/Platform.h"

#include <QNetworkInterface>

namespace testsupport {

bool OnlyLoopbackIsUp()
{
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& itf : interfaces) {
        if (itf.flags().testFlag(QNetworkInterface::IsLoopBack))
            continue;
        if (itf.flags().testFlag(QNetworkInterface::IsUp))
            return false;
    }
    return true;
}

std::vector<uint8_t> Bytes(const std::string& hex)
{
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : hex) {
        int d = (c >= '0' && c <= '9') ? c - '0'
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (d < 0)
            continue;
        if (high < 0)
            high = d;
        else {
            out.push_back(static_cast<uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    return out;
}

std::string Hex(const std::vector<uint8_t>& bytes)
{
    return platform::BytesToHexText(bytes.data(), bytes.size());
}

void PumpFor(int ms)
{
    const int64_t end = platform::TickCount() + ms;
    while (platform::TickCount() < end) {
        platform::ProcessMessages();
        platform::SleepMs(1);
    }
}

} // namespace testsupport
