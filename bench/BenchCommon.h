// What the benchmark programs share: the figure line, clocks, CPU and memory of a process, and a
// korvo-sim started in its own process (so that its threads count neither to our CPU nor to our
// memory).
#pragma once

#include "sim/SimConfig.h"

#include <QProcess>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// One line per figure: "name: value  (goal)".
void Figure(const std::string& Name, double Value, int Decimals, const std::string& Goal);
// A line of explanation below the figures it belongs to.
void Note(const std::string& Text);

double NowMs();             // steady clock, fractions of a millisecond
double CpuSecondsSelf();    // user + system time of this process, all its threads
// CPU time of another process's live threads (from /proc), -1 when it cannot be read.
double CpuSecondsOf(qint64 Pid);
double PeakResidentMiB();   // VmHWM of this process
// VmHWM of another process, -1 when it cannot be read.
double PeakResidentMiBOf(qint64 Pid);
// CPU seconds of each live thread of a process, by thread id (as CpuSecondsOf reads them).
std::map<qint64, double> ThreadCpuSecondsOf(qint64 Pid);
// The machine's load averages over 1, 5 and 15 minutes, as uptime prints them.
std::string LoadAverage();
// The context switches of a process (0: this one), summed over its live threads. A thread that
// went to sleep and was woken is a wake-up, the main cost of a program that idles; one put aside
// while it ran (another program's thread woke on its CPU) is a preemption, which the program
// did not ask for.
struct TSwitches {
    double WakeUps = 0;
    double Preemptions = 0;
};
TSwitches ContextSwitchesOf(qint64 Pid);

// Keeps this process (and what it starts afterwards) on the first CPU it may use: then handing a
// datagram from one thread to another never has to wake a second CPU.
void PinToOneCpu();

double Median(std::vector<double> Values);
double Percentile(std::vector<double> Values, double P);

// One empty MBX_Messages request to controller 5 on 127.0.0.2 and its answer, over a plain
// blocking socket: what a poll of the tunnel costs when nothing else is done.
class TBarePoller {
public:
    bool Open();
    void PollOnce();
    ~TBarePoller();

private:
    int fFd = -1;
    std::vector<uint8_t> fFrame;
};

// korvo-sim serving Config, started from the path compiled in; stopped when this object goes.
class TSimProcess {
public:
    // Args: more of korvo-sim's options (--idle SECONDS, ...).
    bool Start(const sim::SimConfig& Config, const QStringList& Args = {});
    qint64 ProcessId() const { return fProcess ? fProcess->processId() : 0; }
    // Drops what it printed since (its bus load lines), so that it never waits on a full pipe.
    void DiscardOutput()
    {
        if (fProcess)
            fProcess->readAllStandardOutput();
    }
    ~TSimProcess();

private:
    std::unique_ptr<QProcess> fProcess;
    std::string fConfigPath;
};

// A controller on 127.0.0.2 with NAD 5 and these modules (card 29, serials from 1000 on).
sim::SimConfig OneController(int ModuleCount, uint32_t FirstNAD = 10);

} // namespace bench
