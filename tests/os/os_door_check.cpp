// The operating-system door checked without Qt, so that the same program runs on Linux (CTest) and
// on the Windows side under Wine (scripts/check-windows): datagrams between two loopback sockets,
// the listener's wake-up and stop, the limited broadcast, name resolution, the adapter list, the
// program's path, the terminal and the proportional arithmetic table.
#include "ScaleCases.h"
#include "platform/Platform.h"
#include "platform/os/OsAddressText.h"
#include "platform/os/OsFileSystem.h"
#include "platform/os/OsNetAdapters.h"
#include "platform/os/OsProcess.h"
#include "platform/os/OsSocket.h"
#include "platform/os/OsTerminal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "platform/os/OsWindows.h" // only to press Ctrl-C and to see the echo switched
#else
#include <csignal>
#include <termios.h> // only to see the echo switched
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;
constexpr auto Patience = 5s; // far beyond what loopback needs

int gPassed = 0, gFailed = 0, gSkipped = 0;

void Report(const std::string& name, const std::string& failure)
{
    if (failure.empty()) {
        ++gPassed;
        std::printf("PASS %s\n", name.c_str());
    } else {
        ++gFailed;
        std::printf("FAIL %s: %s\n", name.c_str(), failure.c_str());
    }
    std::fflush(stdout);
}

void Skip(const std::string& name, const std::string& why)
{
    ++gSkipped;
    std::printf("SKIP %s: %s\n", name.c_str(), why.c_str());
    std::fflush(stdout);
}

struct TDatagram {
    std::string bytes, peerIp;
    int peerPort = 0;
};

// A listener thread as the program runs one: waits, takes each datagram, ends when woken.
class TListener {
public:
    explicit TListener(os::TUdpSocket& socket) : fSocket(socket), fThread([this] { Run(); }) {}
    ~TListener() { Stop(); }

    // Waits up to Patience until count datagrams have arrived.
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(fLock);
        return fChanged.wait_for(lock, Patience, [&] { return fReceived.size() >= count; });
    }
    std::vector<TDatagram> Received()
    {
        std::lock_guard<std::mutex> guard(fLock);
        return fReceived;
    }
    // Wakes the thread; true when it has ended within Patience.
    bool Stop()
    {
        if (!fThread.joinable())
            return true;
        fSocket.Wake();
        std::unique_lock<std::mutex> lock(fLock);
        const bool ended = fChanged.wait_for(lock, Patience, [&] { return fEnded; });
        lock.unlock();
        if (ended)
            fThread.join();
        else
            fThread.detach(); // reported as a failure; the process ends soon anyway
        return ended;
    }
    os::TUdpSocket::TWait LastWait()
    {
        std::lock_guard<std::mutex> guard(fLock);
        return fLastWait;
    }

private:
    void Run()
    {
        std::vector<uint8_t> buffer(65536);
        os::TUdpSocket::TWait wait;
        while ((wait = fSocket.Wait()) == os::TUdpSocket::TWait::Readable) {
            TDatagram d;
            const long n = fSocket.ReceiveFrom(buffer.data(), buffer.size(), d.peerIp, d.peerPort);
            if (n < 0)
                continue;
            d.bytes.assign(reinterpret_cast<const char*>(buffer.data()), size_t(n));
            std::lock_guard<std::mutex> guard(fLock);
            fReceived.push_back(std::move(d));
            fChanged.notify_all();
        }
        std::lock_guard<std::mutex> guard(fLock);
        fLastWait = wait;
        fEnded = true;
        fChanged.notify_all();
    }

    os::TUdpSocket& fSocket;
    std::mutex fLock;
    std::condition_variable fChanged;
    std::vector<TDatagram> fReceived;
    bool fEnded = false;
    os::TUdpSocket::TWait fLastWait = os::TUdpSocket::TWait::Failed;
    std::thread fThread;
};

bool Send(os::TUdpSocket& from, const std::string& ip, int port, const std::string& text)
{
    return from.SendTo(ip, port, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string OpenLoopback(os::TUdpSocket& socket, const std::string& ip = "127.0.0.1")
{
    if (!socket.Open(ip, 0))
        return "cannot open a socket on " + ip + ": " + socket.Error();
    if (socket.BoundPort() <= 0)
        return "no port bound";
    return {};
}

std::string CheckLoopbackExchange()
{
    os::TUdpSocket a, b;
    std::string failure = OpenLoopback(a);
    if (failure.empty())
        failure = OpenLoopback(b);
    if (!failure.empty())
        return failure;
    if (a.BoundIp() != "127.0.0.1")
        return "bound to " + a.BoundIp() + ", not 127.0.0.1";
    TListener atB(b), atA(a);
    const std::string large(1400, 'x');
    if (!Send(a, "127.0.0.1", b.BoundPort(), "ping") || !Send(a, "127.0.0.1", b.BoundPort(), large))
        return "send from a to b failed";
    if (!atB.WaitFor(2))
        return "b did not receive both datagrams";
    const auto atBGot = atB.Received();
    if (atBGot[0].bytes != "ping" || atBGot[1].bytes != large)
        return "b received other bytes, or in another order";
    if (atBGot[0].peerIp != "127.0.0.1" || atBGot[0].peerPort != a.BoundPort())
        return "b names the sender " + atBGot[0].peerIp + ":" + std::to_string(atBGot[0].peerPort);
    if (!Send(b, atBGot[0].peerIp, atBGot[0].peerPort, "pong") || !atA.WaitFor(1))
        return "the answer from b did not reach a";
    if (atA.Received()[0].bytes != "pong")
        return "a received other bytes";
    if (!atA.Stop() || !atB.Stop())
        return "a listener did not stop";
    return {};
}

std::string CheckWakeAndStop()
{
    os::TUdpSocket idle;
    std::string failure = OpenLoopback(idle);
    if (!failure.empty())
        return failure;
    // A listener that never got a datagram stops at once when woken.
    TListener listener(idle);
    std::this_thread::sleep_for(100ms); // let it reach its wait
    const auto start = std::chrono::steady_clock::now();
    if (!listener.Stop())
        return "the woken listener did not end";
    if (listener.LastWait() != os::TUdpSocket::TWait::Woken)
        return "the listener's wait did not end as woken";
    if (std::chrono::steady_clock::now() - start > 2s)
        return "the wake-up took longer than two seconds";
    // The wake-up stays: every later wait ends at once too, so a stop cannot be missed.
    if (idle.Wait() != os::TUdpSocket::TWait::Woken || idle.Wait() != os::TUdpSocket::TWait::Woken)
        return "a wait after the wake-up did not end as woken";
    // Until it is rearmed: then a wait ends at its time-out, or when a datagram comes.
    idle.Rearm();
    if (idle.Wait(50) != os::TUdpSocket::TWait::TimedOut)
        return "a wait after Rearm did not end at its time-out";
    const uint8_t byte = 7;
    if (!idle.SendTo("127.0.0.1", idle.BoundPort(), &byte, 1) || idle.Wait(2000) != os::TUdpSocket::TWait::Readable)
        return "a datagram did not end a wait with a time-out";
    // A stopped socket can be closed and its port taken again.
    const int port = idle.BoundPort();
    idle.Close();
    if (idle.IsOpen() || !idle.Open("127.0.0.1", port))
        return "the port of a closed socket cannot be bound again: " + idle.Error();
    // Binding errors are told, not hidden.
    os::TUdpSocket bad;
    if (bad.Open("127.0.0.1", 70000) || bad.Open("not.an.address", 0) || bad.Error().empty())
        return "an impossible binding was accepted";
    if (idle.SendTo("", 1, reinterpret_cast<const uint8_t*>("x"), 1))
        return "a send without an address was accepted";
    return {};
}

// The receive that waits: it ends at its time-out with nothing, at once with a datagram that
// waits, and as soon as one comes during the wait; another time-out on the next call is kept.
std::string CheckReceiveWaiting()
{
    os::TUdpSocket socket;
    std::string failure = OpenLoopback(socket);
    if (!failure.empty())
        return failure;
    uint8_t buffer[64];
    std::string ip;
    int port = 0;
    const auto since = [](std::chrono::steady_clock::time_point t) { return std::chrono::steady_clock::now() - t; };
    auto start = std::chrono::steady_clock::now();
    if (socket.ReceiveFromWaiting(buffer, sizeof(buffer), ip, port, 60) != -1)
        return "a wait with nothing to receive received something";
    if (since(start) < 40ms || since(start) > 2s)
        return "a wait with nothing to receive did not end at its time-out";
    if (!Send(socket, "127.0.0.1", socket.BoundPort(), "in") ||
        socket.ReceiveFromWaiting(buffer, sizeof(buffer), ip, port, 5000) != 2 || std::memcmp(buffer, "in", 2) != 0 ||
        port != socket.BoundPort())
        return "a datagram that waited was not received";
    start = std::chrono::steady_clock::now();
    std::thread later([&] {
        std::this_thread::sleep_for(300ms); // longer than the first time-out: the new one counts
        os::TUdpSocket sender;
        if (OpenLoopback(sender).empty())
            Send(sender, "127.0.0.1", socket.BoundPort(), "later");
    });
    const long n = socket.ReceiveFromWaiting(buffer, sizeof(buffer), ip, port, 5000);
    later.join();
    if (n != 5 || std::memcmp(buffer, "later", 5) != 0)
        return "a datagram that came during the wait was not received";
    if (since(start) > 2s)
        return "a datagram that came during the wait did not end it";
    start = std::chrono::steady_clock::now();
    if (socket.ReceiveFromWaiting(buffer, sizeof(buffer), ip, port, 30) != -1 || since(start) > 2s)
        return "a shorter time-out on the next call was not kept";
    return {};
}

// With arrivals stamped, a datagram that came in before a send is told from one that came after:
// the exchange relies on it to keep a late answer from passing for the next one.
std::string CheckArrivalStamps()
{
    os::TUdpSocket socket, peer;
    std::string failure = OpenLoopback(socket);
    if (failure.empty())
        failure = OpenLoopback(peer);
    if (!failure.empty())
        return failure;
    uint8_t buffer[64];
    std::string ip;
    int port = 0;
    const auto take = [&](const char* Text) {
        const long n = socket.ReceiveFromWaiting(buffer, sizeof(buffer), ip, port, 5000);
        return n == long(std::strlen(Text)) && std::memcmp(buffer, Text, size_t(n)) == 0;
    };
    if (!Send(peer, "127.0.0.1", socket.BoundPort(), "first") || !take("first") || socket.ArrivedBeforeSend())
        return "a datagram before any send counted as before it";
    if (!Send(peer, "127.0.0.1", socket.BoundPort(), "early"))
        return "the early datagram was not sent";
    std::this_thread::sleep_for(20ms); // in the socket well before the send
    if (!Send(socket, "127.0.0.1", peer.BoundPort(), "request") ||
        !Send(peer, "127.0.0.1", socket.BoundPort(), "late"))
        return "the request or the late datagram was not sent";
    if (!take("early") || !socket.ArrivedBeforeSend())
        return "a datagram in before the send did not count as before it";
    if (!take("late") || socket.ArrivedBeforeSend())
        return "a datagram in after the send counted as before it";
    return {};
}

// Sends to a broadcast address from a loopback socket and expects it at a socket bound to every
// address on the port.
std::string CheckBroadcast(const std::string& address)
{
    os::TUdpSocket receiver, sender;
    std::string failure = OpenLoopback(receiver, "");
    if (failure.empty())
        failure = OpenLoopback(sender);
    if (!failure.empty())
        return failure;
    TListener listener(receiver);
    if (!Send(sender, address, receiver.BoundPort(), "who is there"))
        return "the send to " + address + " failed";
    if (!listener.WaitFor(1))
        return "nothing arrived from " + address;
    const auto got = listener.Received();
    if (got[0].bytes != "who is there" || got[0].peerPort != sender.BoundPort())
        return "other bytes or another sender arrived";
    return {};
}

std::string CheckDottedQuad()
{
    struct TCase {
        unsigned char octets[4];
        const char* text;
    };
    static const TCase cases[] = {{{0, 0, 0, 0}, "0.0.0.0"},
                                  {{255, 255, 255, 255}, "255.255.255.255"},
                                  {{127, 10, 100, 9}, "127.10.100.9"},
                                  {{127, 168, 1, 20}, "127.168.1.20"},
                                  {{127, 99, 250, 101}, "127.99.250.101"}};
    std::string failure;
    for (const TCase& c : cases) {
        const std::string got = os::DottedQuad(c.octets);
        if (got != c.text)
            failure += std::string(failure.empty() ? "" : "; ") + got + ", expected " + c.text;
    }
    return failure;
}

std::string CheckResolve()
{
    const auto literal = os::ResolveIPv4("127.0.0.5");
    if (literal.size() != 1 || literal[0] != "127.0.0.5")
        return "the address 127.0.0.5 does not resolve to itself";
    const auto local = os::ResolveIPv4("localhost");
    if (std::find(local.begin(), local.end(), "127.0.0.1") == local.end())
        return "localhost does not resolve to 127.0.0.1";
    if (!os::ResolveIPv4("no-such-host.invalid").empty())
        return "a name that cannot exist resolved";
    return {};
}

std::string CheckExecutablePath(const char* argv0)
{
    const std::string path = os::ExecutablePath();
    if (path.empty())
        return "no path";
#ifdef _WIN32
    const bool absolute = path.size() > 2 && ((path[1] == ':' && (path[2] == '\\' || path[2] == '/')) || path.rfind("\\\\", 0) == 0);
    const std::string suffix = "os_door_check.exe";
#else
    const bool absolute = path[0] == '/';
    const std::string suffix = "os_door_check";
#endif
    if (!absolute)
        return "not an absolute path: " + path;
    std::string tail = path.size() >= suffix.size() ? path.substr(path.size() - suffix.size()) : path;
    std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (tail != suffix)
        return "does not name this program: " + path + " (started as " + argv0 + ")";
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
        return {};
    }
    return "the file cannot be opened: " + path;
}

// A file name outside ASCII, kept in a std::string as UTF-8 the way the program keeps its names,
// opened with fopen and std::ofstream the way the program opens its logs and read-back files. On
// Windows this needs the UTF-8 code page of Utf8CodePage.manifest. (A std::filesystem::path must
// be made from the name as UTF-8, std::u8string, as below: from a plain std::string MinGW's library
// takes every byte for a character of its own.)
std::string CheckUtf8FileName()
{
    const std::string name = "os-door-gr\xC3\xBC\xC3\x9F" "e-\xCE\xBA.txt"; // "grüße-κ"
    const std::filesystem::path exact(std::u8string(name.begin(), name.end()));
    std::error_code ec;
    std::filesystem::remove(exact, ec);
    FILE* f = std::fopen(name.c_str(), "wb");
    if (!f)
        return "fopen cannot create the file";
    std::fputs("x", f);
    std::fclose(f);
    const bool madeExactly = std::filesystem::exists(exact, ec);
    {
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out << "yz";
    }
    const auto size = std::filesystem::file_size(exact, ec);
    const bool sizeSeen = !ec;
    std::filesystem::remove(exact, ec);
    if (!madeExactly)
        return "fopen made the file under another name";
    if (!sizeSeen || size != 2)
        return "std::ofstream did not write the file of that name";
    return {};
}

std::string CheckArithmetic()
{
    std::string failure;
    for (const TScaleCase& c : ScaleCases) {
        const uint32_t got = platform::ScaleRoundHalfEven(c.position, c.count, c.max);
        if (got != c.expected)
            failure += std::string(failure.empty() ? "" : "; ") + c.name + ": " + std::to_string(got) + ", expected " +
                       std::to_string(c.expected);
    }
    return failure;
}

std::atomic<int> gInterrupts{0};
std::atomic<bool> gTakeInterrupts{true};

bool CountInterrupt()
{
    gInterrupts.fetch_add(1);
    return gTakeInterrupts.load();
}

// Presses Ctrl-C for this process; false when there is no way to (no console on Windows).
bool PressCtrlC()
{
#ifdef _WIN32
    return ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
#else
    return std::raise(SIGINT) == 0;
#endif
}

void CheckInterrupt()
{
    const std::string name = "terminal: Ctrl-C reaches the handler";
    os::InstallInterruptHandler(CountInterrupt);
    if (!PressCtrlC()) {
        Skip(name, "no console to send Ctrl-C to");
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (gInterrupts.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    Report(name, gInterrupts.load() == 1 ? "" : std::to_string(gInterrupts.load()) + " calls of the handler");
}

bool InputEchoes()
{
#ifdef _WIN32
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) && (mode & ENABLE_ECHO_INPUT);
#else
    termios settings{};
    return ::tcgetattr(STDIN_FILENO, &settings) == 0 && (settings.c_lflag & ECHO);
#endif
}

// Standard input and output on a terminal that is columns wide.
void CheckTerminal(int columns)
{
    Report("terminal: input and output are terminals",
           os::IsTerminal(os::TStdStream::Input) && os::IsTerminal(os::TStdStream::Output) ? "" : "not seen as terminals");
    const int seen = os::TerminalColumns(os::TStdStream::Output);
    Report("terminal: its width", seen == columns ? "" : std::to_string(seen) + " columns, not " + std::to_string(columns));
    std::string failure;
    if (!InputEchoes())
        failure = "the terminal did not echo to begin with";
    {
        const os::TInputEchoOff quiet;
        if (failure.empty() && InputEchoes())
            failure = "typing still echoes";
    }
    if (failure.empty() && !InputEchoes())
        failure = "the echo did not come back";
    Report("terminal: typing without echo, and the echo back", failure);
}

// The handler declines: the system ends the program at once, so nothing after this returns.
[[noreturn]] void EndByCtrlC()
{
    gTakeInterrupts.store(false);
    std::printf("ending by Ctrl-C\n");
    std::fflush(stdout);
    PressCtrlC();
    std::this_thread::sleep_for(Patience);
    std::printf("FAIL terminal: a declined Ctrl-C did not end the program\n");
    std::fflush(stdout);
    std::exit(3);
}

// The temp folder, and a file not made yet inside it, lie on a local disk; on Linux the network
// file systems' types are known by their numbers.
std::string CheckLocalFileSystem()
{
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    const std::string folder = reinterpret_cast<const char*>(temp.u8string().c_str());
    if (os::FileSystemKindOf(folder) != os::TFileSystemKind::Local)
        return "the temp folder " + folder + " does not count as local";
    if (os::FileSystemKindOf(folder + "/not-made-yet/history.sqlite") != os::TFileSystemKind::Local)
        return "a path not made yet in the temp folder does not count as local";
#ifndef _WIN32
    if (!os::IsNetworkFileSystemType(0x6969) || !os::IsNetworkFileSystemType(0xFF534D42) ||
        os::IsNetworkFileSystemType(0xEF53)) // NFS and CIFS are network file systems, ext4 is not
        return "the file system types are told apart wrongly";
#endif
    return {};
}

// Every system lists its loopback adapter: up, running, 127.0.0.1 in 255.0.0.0. Each adapter once.
std::string CheckAdapters()
{
    const std::vector<os::TNetAdapter> list = os::ListNetAdapters();
    const os::TNetAdapter* loopback = nullptr;
    for (const os::TNetAdapter& a : list) {
        if (a.id.empty())
            return "an adapter without a name";
        if (std::count_if(list.begin(), list.end(), [&](const os::TNetAdapter& b) { return b.id == a.id; }) != 1)
            return "adapter " + a.id + " is listed twice";
        if (a.ip.empty() != a.mask.empty())
            return "adapter " + a.id + " has an address without a mask or the other way round";
        if (a.loopback && a.ip == "127.0.0.1")
            loopback = &a;
    }
    if (!loopback)
        return "no loopback adapter with 127.0.0.1 among " + std::to_string(list.size()) + " adapters";
    if (!loopback->up || !loopback->running)
        return "the loopback adapter is not up and running";
    if (loopback->mask != "255.0.0.0")
        return "the loopback adapter's mask is " + loopback->mask;
    return {};
}

} // namespace

// Without arguments: everything that needs no terminal. --input-redirected: standard input is a
// file or pipe (checked to be no terminal). --terminal COLUMNS: standard input and output are a
// terminal that wide; after the summary a declined Ctrl-C ends the program.
int main(int argc, char** argv)
{
    bool inputRedirected = false;
    int terminalColumns = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--input-redirected") {
            inputRedirected = true;
        } else if (arg == "--terminal" && i + 1 < argc) {
            terminalColumns = std::atoi(argv[++i]);
        } else {
            std::printf("os_door_check: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    if (terminalColumns > 0) {
        CheckTerminal(terminalColumns);
    } else {
        Report("udp: datagrams both ways between two loopback sockets", CheckLoopbackExchange());
        Report("udp: the listener wakes and stops at once", CheckWakeAndStop());
        Report("udp: a receive waits up to its time-out", CheckReceiveWaiting());
        if (os::TUdpSocket probe; probe.Open("127.0.0.1", 0) && probe.StampsArrivals())
            Report("udp: arrivals before and after a send are told apart", CheckArrivalStamps());
        else
            Skip("udp: arrivals before and after a send are told apart", "this system does not stamp arrivals");
        // The limited broadcast leaves the machine on a real network: only inside scripts/netns.
        const char* inNamespace = std::getenv("KORVO_IN_NETNS");
        for (const char* address : {"255.255.255.255", "127.255.255.255"}) {
            const std::string name = std::string("udp: a datagram to ") + address + " arrives";
            if (std::string(address) == "255.255.255.255" && !(inNamespace && std::string(inNamespace) == "1"))
                Skip(name, "not inside the private network namespace (scripts/netns)");
            else
                Report(name, CheckBroadcast(address));
        }
        Report("udp: addresses are written as dotted text", CheckDottedQuad());
        Report("resolve: addresses and localhost", CheckResolve());
        Report("adapters: the loopback adapter is listed", CheckAdapters());
        Report("process: the program's own path", CheckExecutablePath(argv[0]));
        std::printf("     (%s)\n", os::ExecutablePath().c_str());
        Report("files: a UTF-8 file name opens as itself", CheckUtf8FileName());
        Report("arithmetic: the proportional table", CheckArithmetic());
        Report("files: the temp folder is on a local file system", CheckLocalFileSystem());
        if (inputRedirected)
            Report("terminal: redirected input is no terminal",
                   os::IsTerminal(os::TStdStream::Input) ? "standard input counts as a terminal" : "");
        {
            const os::TInputEchoOff quiet; // without a terminal there is nothing to switch
        }
    }
    CheckInterrupt();
    std::printf("%d passed, %d failed, %d skipped\n", gPassed, gFailed, gSkipped);
    std::fflush(stdout);
    if (terminalColumns > 0 && gFailed == 0)
        EndByCtrlC();
    return gFailed == 0 ? 0 : 1;
}
