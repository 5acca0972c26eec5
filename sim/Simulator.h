// The device simulator: hosts virtual controllers on loopback addresses and serves them over real
// UDP in real time, on its own thread, so that a test can host it in-process while the code under
// test waits on the GUI thread.
//
// Each controller has its own socket on its own 127.x address (port 8442) for unicast requests.
// Broadcasts (127.255.255.255 and 255.255.255.255) arrive on two sockets bound to those broadcast
// addresses and are handed to every controller; each answers from its own socket, so the PC sees
// every controller's own address. Nothing is ever bound to the wildcard address, and datagrams from
// outside 127.0.0.0/8 are ignored: the simulator cannot be reached from, or answer to, a real network.
#pragma once

#include "sim/SimConfig.h"
#include "sim/SimController.h"
#include "sim/SimModuleBus.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class TSimulator {
public:
    TSimulator();
    // Adds the configuration's controllers (those with an invalid address are left out; Start
    // would refuse them anyway).
    explicit TSimulator(const SimConfig& config);
    ~TSimulator();
    TSimulator(const TSimulator&) = delete;
    TSimulator& operator=(const TSimulator&) = delete;

    // Before AddController: how each controller's module bus is made (default: MakeSimModuleBus).
    void SetModuleBusFactory(TModuleBusFactory factory);
    // Before Start: the UDP port the controllers listen on.
    void SetPort(int port);
    int Port() const { return fPort; }

    // Not while running (returns nullptr then, or for an address that is not a 127.x host address
    // or is already taken). The controller lives as long as the simulator. Its module bus, made by
    // the factory, gets the configuration's bit rate.
    TSimController* AddController(const SimControllerConfig& config);

    // Binds every socket and starts the thread. False, with a message in error, when any address
    // is not loopback or any socket cannot be bound; nothing is left open then.
    bool Start(std::string* error = nullptr);
    // Stops the thread and closes the sockets; answers still waiting for their time are dropped.
    void Stop();
    bool Running() const { return fRunning.load(std::memory_order_acquire); }

    size_t ControllerCount() const { return fControllers.size(); }
    TSimController& Controller(size_t index) { return *fControllers.at(index); }
    TSimController* ControllerByNad(uint32_t nad);

    // Every controller's module bus, at any time: bit/s, 0 for no limit.
    void SetBitRate(uint32_t bitsPerSecond);
    // The module bus of the controller with this index.
    TSimBusLoad BusLoad(size_t index) const;

    // A 127.x address other than the loopback network and broadcast addresses.
    static bool IsLoopbackHost(const std::string& ip);

private:
    struct Outgoing {
        int fd;
        SimDatagram datagram;
    };

    void Run();
    bool WatchSockets();
    void Receive(int fd, int controllerIndex, std::vector<uint8_t>& buffer);
    // Answers of the controller with this index leave from its socket (a foreign one from the next's).
    void Queue(size_t controllerIndex, std::vector<SimDatagram> datagrams);
    void SendDue(int64_t nowMs);
    int PollTimeout(int64_t nowMs) const;
    void CloseSockets();

    int fPort = 8442;
    TModuleBusFactory fBusFactory;
    std::vector<std::unique_ptr<TSimController>> fControllers;

    std::mutex fStartStop;
    std::atomic<bool> fRunning{false};
    std::atomic<bool> fStopRequested{false};
    std::thread fThread;
    int fWakeFd = -1;
    std::vector<int> fControllerFds;  // one per controller, same order
    std::vector<int> fBroadcastFds;
    std::vector<std::pair<int, int>> fSockets; // every socket and its controller's index (-1: broadcast)
    int fEpollFd = -1;
    std::multimap<int64_t, Outgoing> fPending; // by due time; the I/O thread only
};

} // namespace sim
