// korvombx's controller-variable commands: vars list / read / write and sync-clock, over the
// variable layer (allocation file, variable model, gadget variables, the record's read cycle).
#include "cli/CliCommands.h"

#include "cli/CliOutput.h"
#include "link/uEthernetUtils.h"
#include "link/uKorvo.h"
#include "platform/DateTime.h"
#include "vars/uCommunicationVars.h"
#include "vars/uGadgetVars.h"
#include "vars/uKorvoRead.h"
#include "vars/uKorvoVars.h"

#include <QJsonArray>

#include <cstdio>

namespace {

// Any type not listed here, and any later addition, is named "none".
std::string TypeName(TKorvoVarTyp Typ)
{
    switch (Typ) {
    case TKorvoVarTyp::vtBit: return "bit";
    case TKorvoVarTyp::vtWord: return "word";
    case TKorvoVarTyp::vtInt: return "int";
    case TKorvoVarTyp::vtLong: return "long";
    case TKorvoVarTyp::vtReal: return "real";
    case TKorvoVarTyp::vtTimer: return "timer";
    case TKorvoVarTyp::vtCounter: return "counter";
    case TKorvoVarTyp::vtConst: return "const";
    case TKorvoVarTyp::vtVoid: return "void";
    case TKorvoVarTyp::vtTimerBit: return "timer_bit";
    case TKorvoVarTyp::vtTimerLong: return "timer_long";
    case TKorvoVarTyp::vtCounterBit: return "counter_bit";
    case TKorvoVarTyp::vtCounterInt: return "counter_int";
    default: return "none";
    }
}

std::string VisibilityName(TKorvoVarVisibility Visibility)
{
    switch (Visibility) {
    case TKorvoVarVisibility::vvUser: return "user";
    case TKorvoVarVisibility::vvHidden: return "hidden";
    // Every visibility other than user and hidden is shown as system.
    default: return "system";
    }
}

std::string AccessName(TKorvoVarAccessType Access)
{
    return Access == TKorvoVarAccessType::vaReadOnly ? "read_only" : "read_write";
}

QJsonValue ValueJson(const TVarValue& Value)
{
    // Reals go out as JSON doubles; every other alternative of the variant is widened to a 64-bit
    // integer.
    if (const float* f = std::get_if<float>(&Value))
        return double(*f);
    return std::visit([](auto v) { return QJsonValue(qint64(v)); }, Value);
}

// Numbers for scripts: integers as they are, reals with the digits a single-precision value holds.
std::string ValueText(const TVarValue& Value)
{
    if (const float* f = std::get_if<float>(&Value)) {
        char text[32];
        // "%.7g" keeps seven significant digits, so 0.1f prints as "0.1" and not with a float's
        // trailing noise.
        std::snprintf(text, sizeof(text), "%.7g", double(*f));
        return text;
    }
    return std::visit([](auto v) { return std::to_string(int64_t(v)); }, Value);
}

// What the user wrote before "=", which is how the rows are named.
std::string NamePart(const std::string& Arg)
{
    // Without an "=" the whole argument is the name, since find then returns npos.
    return Arg.substr(0, Arg.find('='));
}

} // namespace

bool TCliCommands::ConnectController()
{
    TCommunicator& comm = fSession.Comm();
    // Clearing the IP sends the first ping to the adapter's broadcast address (or the limited
    // broadcast), and Connect then keeps the address that answered, so later requests go to that
    // controller only.
    comm.SetKorvoNAD(*fLine.Controller);
    comm.SetKorvoIP(std::string());
    if (!comm.Open(fSession.EthernetAdapterID())) {
        fUser.Error("the network link cannot be opened");
        return false;
    }
    if (!comm.Connect()) {
        fUser.Error("controller " + std::to_string(*fLine.Controller) + " did not answer");
        // A failed Connect closes the link here; on success the caller must close it, as Vars
        // does.
        comm.Close();
        return false;
    }
    return true;
}

int TCliCommands::Vars()
{
    if (!ConnectController())
        return exLink;
    // Only "write" writes; "list" lists, and every other action reads.
    const int rc = fLine.VarsAction == "list" ? VarsList() : VarsReadWrite(fLine.VarsAction == "write");
    fSession.Comm().Close();
    return rc;
}

int TCliCommands::VarsList()
{
    std::string error;
    std::unique_ptr<TKorvoVarList> list;
    try {
        // A parse exception and a null list both end in exLink, with the collected error text
        // added only when there is some.
        list = GetAlcVarListArraysAsSingleVar(fSession.Comm(), &error);
    } catch (const EAlcParseError& e) {
        fUser.Error("controller " + std::to_string(*fLine.Controller) + ": " + e.what());
        return exLink;
    }
    if (!list) {
        fUser.Error("controller " + std::to_string(*fLine.Controller) + " has no usable allocation file" +
                    (error.empty() ? std::string() : ": " + error));
        return exLink;
    }
    QJsonArray rows;
    TTextTable table({"Name", "Type", "Address", "Size", "Array", "Access", "Visibility", "Description"});
    // JSON rows and table rows are built in one pass, so both outputs list the same variables in
    // the same order.
    for (int i = 0; i < list->Count(); ++i) {
        const TKorvoVar& v = *list->Items(i);
        rows.append(QJsonObject{{"name", QString::fromStdString(v.Name())},
                                {"type", QString::fromStdString(TypeName(v.Typ()))},
                                {"address", int(v.RealAddress())},
                                {"size", int(v.Size())},
                                {"array", int(v.ArrayCount())},
                                {"access", QString::fromStdString(AccessName(v.AccessType()))},
                                {"visibility", QString::fromStdString(VisibilityName(v.Visibility()))},
                                {"description", QString::fromStdString(v.Description())}});
        table.AddRow({v.Name(), TypeName(v.Typ()), std::to_string(v.RealAddress()), std::to_string(v.Size()),
                      std::to_string(v.ArrayCount()), AccessName(v.AccessType()), VisibilityName(v.Visibility()),
                      v.Description()});
    }
    if (fLine.Global.Json)
        PrintJson(QJsonObject{{"controller", int(*fLine.Controller)}, {"vars", rows}});
    else
        PrintText(table.Text());
    return exOK;
}

int TCliCommands::VarsReadWrite(bool Write)
{
    const int32_t nad = *fLine.Controller;
    std::string error;
    std::unique_ptr<TKorvoVarList> list;
    try {
        list = GetAlcVarList(fSession.Comm(), &error);
    } catch (const EAlcParseError& e) {
        fUser.Error("controller " + std::to_string(nad) + ": " + e.what());
        return exLink;
    }
    if (!list) {
        fUser.Error("controller " + std::to_string(nad) + " has no usable allocation file" +
                    (error.empty() ? std::string() : ": " + error));
        return exLink;
    }

    TGadgetVarList gadgets;
    for (const std::string& arg : fLine.Names) {
        // The whole argument, any "=value" included, goes into the gadget's name: controller 5 and
        // "Speed=12" give "C5.Speed=12".
        auto g = std::make_unique<TGadgetVar>("C" + std::to_string(nad) + "." + arg);
        // Every gadget is also read, so a write prints the values read back afterwards.
        g->SetReadReq(true);
        g->SetWriteReq(Write);
        gadgets.Add(std::move(g));
    }
    TKorvoVarList selected;
    // A gadget that matches no variable is left with a null KorvoVar, which the check below
    // reports.
    AssignKorvoVarsToGadgetVars(nad, *list, selected, gadgets);

    // Every name and value is checked before anything is written: a value the variable's type
    // cannot take would otherwise leave the old value in the write request.
    bool usable = true;
    // Gadgets were added in the order of fLine.Names, so index i names the same argument in both;
    // every problem is reported, not just the first.
    for (int i = 0; i < gadgets.Count(); ++i) {
        const TGadgetVar& g = *gadgets.Items(i);
        const std::string name = NamePart(fLine.Names[size_t(i)]);
        TVarValue value;
        std::string problem;
        // Checked in this order: the variable exists, then on a write it is writable, then the
        // value converts to its type; the converted value itself is dropped.
        if (!g.KorvoVar())
            problem = "no such global variable (or array element) on controller " + std::to_string(nad);
        else if (Write && g.KorvoVar()->AccessType() == TKorvoVarAccessType::vaReadOnly)
            problem = "the variable is read-only";
        else if (Write && !ConvertGadgetWriteValue(g.KorvoVar()->Typ(), g.WriteValue(), value))
            problem = "the value " + g.WriteValue() + " does not fit its type (" + TypeName(g.KorvoVar()->Typ()) + ")";
        if (!problem.empty()) {
            fUser.Error("variable '" + name + "': " + problem);
            usable = false;
        }
    }
    if (!usable) {
        if (Write)
            fUser.Error("nothing was written");
        // A bad name or value is a usage error even when the link works.
        return exUsage;
    }
    if (Write && !WriteVars(fSession.Comm(), &selected)) {
        fUser.Error("writing the variables to controller " + std::to_string(nad) + " failed");
        return exLink;
    }
    // Reading after the write shows what the controller now holds, not what was sent.
    if (!ReadVars(fSession.Comm(), &selected)) {
        fUser.Error("reading the variables from controller " + std::to_string(nad) + " failed");
        return exLink;
    }
    CopyValuesToGadgetVars(nad, selected, gadgets);

    QJsonArray rows;
    TTextTable table({"Name", "Value"});
    for (int i = 0; i < gadgets.Count(); ++i) {
        const std::string name = NamePart(fLine.Names[size_t(i)]);
        // KorvoVar is non-null here for every gadget, since any gadget without one returned
        // exUsage above.
        const TVarValue value = gadgets.Items(i)->KorvoVar()->Value();
        rows.append(QJsonObject{{"name", QString::fromStdString(name)}, {"value", ValueJson(value)}});
        table.AddRow({name, ValueText(value)});
    }
    if (fLine.Global.Json)
        PrintJson(QJsonObject{{"controller", int(nad)}, {"vars", rows}});
    else
        PrintText(table.Text());
    return exOK;
}

int TCliCommands::SyncClock()
{
    const int32_t nad = *fLine.Controller;
    // The controller record's read cycle always binds the default adapter: with another adapter
    // configured the clock would be set over a network the user did not choose.
    TEthernetAdapterInfo defaultAdapter;
    defaultAdapter.GetDefault();
    // An empty adapter ID means the default adapter and passes; only a different, named adapter is
    // refused.
    if (!fSession.EthernetAdapterID().empty() && fSession.EthernetAdapterID() != defaultAdapter.ID()) {
        fUser.Error("sync-clock works on the default network adapter (" + defaultAdapter.ID() + ") only, not on '" +
                    fSession.EthernetAdapterID() + "'");
        return exUsage;
    }

    // A separate controller object with its own communicator; it takes the session's password
    // hash, logging and direct mode so it talks the way the session would.
    TKorvo korvo(nad);
    TCommunicator& own = fSession.Comm();
    korvo.Comm().SetPasswordCRC(own.PasswordCRC());
    korvo.Comm().SetLogToFile(own.LogToFile());
    if (own.DirectConnection())
        korvo.Comm().SetDirectConnection(true);

    // One timestamp serves the clock values sent, the variable-name check and the printed time, so
    // all three agree.
    const platform::TDateTime now = platform::Now();
    TKorvoReader reader(korvo);
    bool running = false;
    try {
        running = reader.SyncRTCWithPC(now);
    } catch (const EAlcParseError& e) {
        fUser.Error("controller " + std::to_string(nad) + ": " + e.what());
        return exLink;
    }
    // Closed before the checks, so every return below leaves no link open.
    korvo.Comm().Close();
    // A failed ping or allocation-file read comes first; its own error text is used when there is
    // one.
    if (!korvo.PingOK() || !reader.AlcOK()) {
        fUser.Error("controller " + std::to_string(nad) + ": " +
                    (reader.ErrorS.empty() ? std::string("the clock was not set") : reader.ErrorS));
        return exLink;
    }
    // A controller without the clock variables takes nothing, however the cycle ended.
    for (const auto& [name, value] : RtcClockValues(now.Year, now.Month, now.Day, now.Hour, now.Minute, now.Second)) {
        // Checked after the cycle, against the variable list it read, so a missing clock variable
        // is reported even when the cycle raised no error.
        if (!reader.KorvoVarList().FindByName(name)) {
            fUser.Error("controller " + std::to_string(nad) + " has no clock variable '" + name +
                        "': its clock was not set");
            return exLink;
        }
    }
    // A cycle with an error text, or a controller whose program is not running, counts as not set;
    // the error text wins over the not-running message.
    if (!reader.ErrorS.empty() || !running) {
        fUser.Error("controller " + std::to_string(nad) + ": " +
                    (reader.ErrorS.empty() ? "its program does not run, so it does not take the clock values"
                                           : reader.ErrorS));
        return exLink;
    }
    // JSON gets an ISO 8601 time with "T"; the text output uses a space instead.
    const std::string iso = platform::FormatDateTime(now, "yyyy-MM-dd'T'hh:mm:ss");
    if (fLine.Global.Json)
        PrintJson(QJsonObject{{"controller", int(nad)}, {"time", QString::fromStdString(iso)}});
    else
        PrintText("controller " + std::to_string(nad) + ": clock set to " +
                  platform::FormatDateTime(now, "yyyy-MM-dd hh:mm:ss") + "\n");
    return exOK;
}
