/*
 * Runs the virtual controllers over real UDP sockets on loopback from a single I/O thread. Start
 * binds one socket per controller plus two broadcast sockets, registers them and an eventfd in one
 * epoll set, and launches Run. Run hands each received datagram to the owning controller, or to
 * every controller for broadcasts. The answers wait in fPending, ordered by due time, until
 * SendDue sends them. fStartStop serializes Start, Stop and AddController. fPending is touched
 * only by the I/O thread, and Stop clears it after the join.
 */
#include "sim/Simulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace sim {

namespace {

// Uses the steady clock, so due times are unaffected by changes to the wall clock.
int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool ParseIp(const std::string& ip, in_addr& out)
{
    return inet_pton(AF_INET, ip.c_str(), &out) == 1;
}

bool IsLoopbackAddress(const in_addr& a)
{
    return (ntohl(a.s_addr) >> 24) == 127;
}

// Binds a datagram socket to ip:port. No SO_REUSEADDR: a second simulator on the same addresses
// must fail to start instead of silently sharing the requests.
int BindSocket(const std::string& ip, int port, std::string& error)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (!ParseIp(ip, sa.sin_addr)) {
        error = "not an IPv4 address: " + ip;
        return -1;
    }
    // Non-blocking, so recvfrom and sendto on the I/O thread never stall the loop.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("cannot open a socket: ") + std::strerror(errno);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        error = "cannot bind " + ip + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TSimulator::TSimulator() : fBusFactory(MakeSimModuleBus) {}

TSimulator::TSimulator(const SimConfig& config) : TSimulator()
{
    fPort = config.port;
    for (const SimControllerConfig& c : config.controllers)
        AddController(c);
}

TSimulator::~TSimulator()
{
    Stop();
}

void TSimulator::SetModuleBusFactory(TModuleBusFactory factory)
{
    fBusFactory = std::move(factory);
}

void TSimulator::SetPort(int port)
{
    if (!Running())
        fPort = port;
}

bool TSimulator::IsLoopbackHost(const std::string& ip)
{
    in_addr a{};
    if (!ParseIp(ip, a) || !IsLoopbackAddress(a))
        return false;
    const uint32_t host = ntohl(a.s_addr) & 0x00FFFFFF;
    return host != 0 && host != 0x00FFFFFF;
}

TSimController* TSimulator::AddController(const SimControllerConfig& config)
{
    std::lock_guard<std::mutex> guard(fStartStop);
    // Controllers are fixed while running, because fControllerFds and fSockets are indexed in step
    // with fControllers.
    if (Running() || !IsLoopbackHost(config.ip))
        return nullptr;
    for (const auto& c : fControllers)
        if (c->Ip() == config.ip)
            return nullptr;
    // Without a factory, or when the factory returns null, the controller has no module bus, and
    // BusLoad then reports a default TSimBusLoad.
    std::unique_ptr<ISimModuleBus> bus = fBusFactory ? fBusFactory(config.modules, config.seed) : nullptr;
    if (bus)
        bus->SetBitRate(config.busBitRate);
    fControllers.push_back(std::make_unique<TSimController>(config, std::move(bus)));
    return fControllers.back().get();
}

TSimController* TSimulator::ControllerByNad(uint32_t nad)
{
    for (const auto& c : fControllers)
        if (c->Nad() == nad)
            return c.get();
    return nullptr;
}

void TSimulator::SetBitRate(uint32_t bitsPerSecond)
{
    for (const auto& c : fControllers)
        if (c->ModuleBus())
            c->ModuleBus()->SetBitRate(bitsPerSecond);
}

TSimBusLoad TSimulator::BusLoad(size_t index) const
{
    // at() throws std::out_of_range for a bad index.
    const ISimModuleBus* bus = fControllers.at(index)->ModuleBus();
    return bus ? bus->BusLoad() : TSimBusLoad{};
}

bool TSimulator::Start(std::string* error)
{
    std::lock_guard<std::mutex> guard(fStartStop);
    if (Running())
        return true;
    std::string message;
    // Every failure path goes through here, so the sockets, eventfd and epoll set opened so far
    // are closed before Start returns false.
    auto fail = [&](const std::string& text) {
        CloseSockets();
        if (error)
            *error = text;
        return false;
    };
    if (fPort <= 0 || fPort > 65535)
        return fail("invalid port " + std::to_string(fPort));
    // Sockets are opened in fControllers order, so fControllerFds[i] belongs to controller i;
    // Queue and WatchSockets rely on that.
    for (const auto& c : fControllers) {
        if (!IsLoopbackHost(c->Ip()))
            return fail("refusing to serve " + c->Ip() + ": only 127.x addresses are allowed");
        const int fd = BindSocket(c->Ip(), fPort, message);
        if (fd < 0)
            return fail(message);
        fControllerFds.push_back(fd);
    }
    for (const char* broadcast : {"127.255.255.255", "255.255.255.255"}) {
        const int fd = BindSocket(broadcast, fPort, message);
        if (fd < 0)
            return fail(message);
        fBroadcastFds.push_back(fd);
    }
    fWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fWakeFd < 0)
        return fail(std::string("cannot create the wake-up descriptor: ") + std::strerror(errno));
    if (!WatchSockets())
        return fail(std::string("cannot watch the sockets: ") + std::strerror(errno));
    // The flag is cleared before the thread starts, since a previous Stop left it set.
    fStopRequested.store(false);
    try {
        fThread = std::thread(&TSimulator::Run, this);
    } catch (const std::exception& e) {
        return fail(std::string("cannot start the simulator thread: ") + e.what());
    }
    // fRunning becomes true only once the thread exists, so a failed Start leaves Stop with
    // nothing to do.
    fRunning.store(true, std::memory_order_release);
    return true;
}

void TSimulator::Stop()
{
    std::lock_guard<std::mutex> guard(fStartStop);
    if (!Running())
        return;
    // The flag is set before the eventfd write, so the woken thread sees it and leaves its loop.
    fStopRequested.store(true);
    const uint64_t one = 1;
    // The write wakes an epoll_wait that may be blocked without a timeout because nothing is
    // pending.
    [[maybe_unused]] ssize_t w = ::write(fWakeFd, &one, sizeof(one));
    // The thread is joined before the descriptors are closed and fPending is cleared, so the
    // thread never uses a closed descriptor or the map while it changes.
    if (fThread.joinable())
        fThread.join();
    CloseSockets();
    fPending.clear();
    fRunning.store(false, std::memory_order_release);
}

void TSimulator::CloseSockets()
{
    for (int fd : fControllerFds)
        ::close(fd);
    for (int fd : fBroadcastFds)
        ::close(fd);
    if (fWakeFd >= 0)
        ::close(fWakeFd);
    if (fEpollFd >= 0)
        ::close(fEpollFd);
    fControllerFds.clear();
    fBroadcastFds.clear();
    fSockets.clear();
    fWakeFd = -1;
    fEpollFd = -1;
}

// ---- the I/O thread ----------------------------------------------------------------------------

// One epoll set for every socket: a wake-up costs what is ready, not a look at each of the
// controllers' sockets, so a site of many controllers costs no more per datagram than one.
void TSimulator::Run()
{
    // A datagram longer than the buffer would be truncated by recvfrom; 65536 bytes covers the
    // largest UDP payload.
    std::vector<uint8_t> buffer(65536); // the largest datagram, so that none is cut to look valid
    epoll_event ready[64];
    while (!fStopRequested.load()) {
        // The timeout comes from the earliest pending answer, so the thread wakes in time to send
        // it even when no datagram arrives.
        const int n = ::epoll_wait(fEpollFd, ready, 64, PollTimeout(NowMs()));
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            const size_t place = size_t(ready[i].data.u64);
            // The eventfd is never read. Its event only comes after Stop has set fStopRequested,
            // so the while condition then ends the loop.
            if (place < fSockets.size()) // else woken to stop
                Receive(fSockets[place].first, fSockets[place].second, buffer);
        }
        // Runs after every wake-up, whether it came from a datagram, the timeout or an interrupted
        // wait.
        SendDue(NowMs());
    }
}

// Every socket in the epoll set, its place in fSockets as its event data; the wake-up's is past
// the end.
bool TSimulator::WatchSockets()
{
    fSockets.clear();
    for (size_t i = 0; i < fControllerFds.size(); ++i)
        fSockets.push_back({fControllerFds[i], int(i)});
    for (int fd : fBroadcastFds)
        fSockets.push_back({fd, -1});
    fEpollFd = ::epoll_create1(EPOLL_CLOEXEC);
    bool ok = fEpollFd >= 0;
    // The loop runs one step past fSockets: index fSockets.size() registers the eventfd, which is
    // how Run tells it apart.
    for (size_t i = 0; ok && i <= fSockets.size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        ok = ::epoll_ctl(fEpollFd, EPOLL_CTL_ADD, i < fSockets.size() ? fSockets[i].first : fWakeFd, &e) == 0;
    }
    return ok;
}

// controllerIndex −1: a broadcast socket, the datagram goes to every controller.
void TSimulator::Receive(int fd, int controllerIndex, std::vector<uint8_t>& buffer)
{
    // Bounded per wake-up so that one busy socket cannot starve the others or the due answers.
    for (int round = 0; round < 64; ++round) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        // Returns once the socket has nothing more to give, as a non-blocking recvfrom then fails,
        // typically with EAGAIN.
        if (n < 0)
            return;
        if (!IsLoopbackAddress(from.sin_addr))
            continue; // never talk to anything outside loopback
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        const std::string peer = text;
        const uint16_t peerPort = ntohs(from.sin_port);
        // Every controller sees the same receive time, including all controllers of one broadcast.
        const int64_t now = NowMs();
        const size_t size = static_cast<size_t>(n);
        if (controllerIndex >= 0) {
            Queue(size_t(controllerIndex),
                  fControllers[size_t(controllerIndex)]->HandleDatagram(buffer.data(), size, peer, peerPort, now));
        } else {
            for (size_t c = 0; c < fControllers.size(); ++c)
                Queue(c, fControllers[c]->HandleDatagram(buffer.data(), size, peer, peerPort, now));
        }
    }
}

void TSimulator::Queue(size_t controllerIndex, std::vector<SimDatagram> datagrams)
{
    const size_t count = fControllerFds.size();
    for (SimDatagram& d : datagrams) {
        size_t from = controllerIndex;
        if (d.foreign) {
            // With a single controller there is no other socket, so foreign answers are dropped.
            if (count < 2)
                continue; // no other controller to send it from
            // The next controller in order sends it, wrapping around: with three controllers,
            // index 2 sends from index 0.
            from = (controllerIndex + 1) % count;
        }
        const int64_t due = d.dueMs;
        // std::multimap inserts equal keys after the existing ones, so answers due at the same
        // millisecond go out in queue order.
        fPending.emplace(due, Outgoing{fControllerFds[from], std::move(d)}); // equal times keep their order
    }
}

void TSimulator::SendDue(int64_t nowMs)
{
    // Sends every answer whose due time has passed, oldest first. Later ones stay queued for the
    // next wake-up.
    while (!fPending.empty() && fPending.begin()->first <= nowMs) {
        const Outgoing out = std::move(fPending.begin()->second);
        fPending.erase(fPending.begin());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(out.datagram.peerPort);
        if (!ParseIp(out.datagram.peerIp, to.sin_addr) || !IsLoopbackAddress(to.sin_addr))
            continue;
        // A full socket buffer or a vanished peer loses the answer, as on a real network.
        ::sendto(out.fd, out.datagram.bytes.data(), out.datagram.bytes.size(), MSG_DONTWAIT,
                 reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
}

int TSimulator::PollTimeout(int64_t nowMs) const
{
    // With nothing pending the wait blocks until a datagram arrives or the eventfd is written.
    if (fPending.empty())
        return -1;
    const int64_t wait = fPending.begin()->first - nowMs;
    // The wait is capped at 60000 ms to fit int. For example, due at 1500 with now at 1000 gives
    // 500, and an overdue answer gives 0.
    return wait <= 0 ? 0 : static_cast<int>(std::min<int64_t>(wait, 60000));
}

} // namespace sim
