// korvombx's commands: each one a thin sequence of workflow calls, its result printed as a text
// table or a JSON document, and its exit code.
#pragma once

#include "cli/CliOptions.h"
#include "cli/CliUser.h"
#include "operations/Operations.h"
#include "presentation/RunTexts.h"
#include "session/WorkflowSession.h"

class THistoryStore;
struct THistoryRecord;
struct THistoryServerAddress;

#include <QJsonObject>

#include <string>
#include <vector>

class TCliCommands {
public:
    TCliCommands(const TCommandLine& Line, TCliUser& User, TWorkflowSession& Session);
    // Runs the command of the command line; returns the exit code.
    int Run();
    // The service history the history command reads (the runs record through the session).
    void SetHistory(THistoryStore* Store) { fHistory = Store; }
    // The team's history server (empty: none) and the password read for it (empty: libpq's
    // password file); the password stays the caller's.
    void SetHistoryServer(const std::string& Url, const std::string* Password)
    {
        fServerUrl = Url;
        fServerPassword = Password;
    }

private:
    // One --module of the command line with the record the scan found for it.
    struct TSelected {
        TModuleRequest Request;
        TMBXDevice* Device = nullptr;
        std::string Problem; // why the module cannot take part; empty when it can
    };

    int Controllers();
    int Modules();
    int Send();
    int ReadBack(bool Configuration);
    int Split();
    int BusQuality();
    int Vars();
    int VarsList();
    int VarsReadWrite(bool Write);
    int SyncClock();
    // CliFleet.cpp: the inventory of several controllers, verify without writing, image inspection.
    int Inventory();
    int Verify();
    int Image();
    // CliHistory.cpp
    int History();
    int HistoryOfServer();
    int HistorySync();
    int HistoryInitServer();
    int PrintHistory(const std::vector<THistoryRecord>& Records, const char* SourceKey, const std::string& Source);
    bool ServerAddress(THistoryServerAddress& Address);
    // CliPlant.cpp: the plant update.
    int Update();
    // Opens the link and pings the --controller with the session's communicator.
    bool ConnectController();

    // Makes the --controller the chosen one and scans its modules. Returns exOK or the exit code.
    int ScanModules();
    // Checks exactly the requested modules and puts them first, in the order given. False when a
    // module is missing or cannot take part (reported; Selected says which and why).
    bool SelectModules(std::vector<TSelected>& Selected, bool WithNewNADs);
    int ExitForRun(TRunResult Result, const std::vector<TSelected>& Selected);
    void PrintRunSummary();
    int ExitForScan(TRunResult Result);
    // The module list as the modules command prints it.
    void PrintModules();
    QJsonObject ModuleJson(const TMBXDevice& Device) const;
    std::string StatusText(const TMBXDevice* Device) const;
    // A module's result in the run that just ended, and what went wrong with it.
    std::string RunStatus(const TMBXDevice* Device) const;
    std::string RunDetail(const TSelected& Selected, bool Started, const char* NotDone) const;

    const TCommandLine& fLine;
    TCliUser& fUser;
    TWorkflowSession& fSession;
    THistoryStore* fHistory = nullptr;
    std::string fServerUrl;
    const std::string* fServerPassword = nullptr;
    // Why the last module scan did not run to its end (as told on standard error); empty when it did.
    std::string fScanError;
};
