// korvombx's commands beyond one controller at a time: the inventory of several controllers,
// verifying modules' firmware against a file without writing, and the inspection of a HEX file.
#include "cli/CliCommands.h"

#include "cli/CliOutput.h"
#include "modules/uHexImageInfo.h"
#include "platform/DateTime.h"
#include "platform/os/OsTerminal.h"
#include "operations/Inventory.h"
#include "presentation/TableExport.h"

#include <QJsonArray>

#include <cstdio>
#include <iostream>

namespace {

QString Q(const std::string& Text)
{
    return QString::fromStdString(Text);
}

// An empty text becomes JSON null rather than "", so a reader sees a missing value, such as an
// unanswered controller's IP, as absent.
QJsonValue TextOrNull(const std::string& Text)
{
    return Text.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(Q(Text));
}

// Formats at least four upper-case hex digits after "0x": 255 gives "0x00FF", and a wider value
// keeps all its digits, so 0x12345 gives "0x12345". The 16-byte buffer fits the eight digits of
// any 32-bit value plus the prefix.
std::string Hex4(unsigned Value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%04X", Value);
    return text;
}

// Rows must hold at least the header row, which becomes the table's heading; every later row is
// added in order.
TTextTable TableOf(const TTextRows& Rows)
{
    TTextTable table(Rows.front());
    for (size_t i = 1; i < Rows.size(); ++i)
        table.AddRow(Rows[i]);
    return table;
}

// ---- inventory ----

std::string ProgressLine(const TInventoryController& C, int Index, int Count)
{
    // Index is zero-based and shown one-based: the first of four controllers, answered with two
    // modules, reads "controller 3 (IP): 2 modules [1/4]", plus the scan status when its scan
    // failed.
    std::string text = "controller " + std::to_string(C.NAD);
    if (!C.Answered)
        text += ": " + std::string(InventoryNoAnswer);
    else
        text += " (" + C.IP + "): " + std::to_string(C.Modules.size()) + (C.Modules.size() == 1 ? " module" : " modules") +
                (C.ScanFailed() ? ", " + InventoryControllerStatus(C) : std::string());
    return text + " [" + std::to_string(Index + 1) + "/" + std::to_string(Count) + "]";
}

QJsonObject InventoryModuleJson(const TInventoryModule& m)
{
    // When the card fields are not shown, serial, version and transfer date all become null
    // instead of zero or empty values.
    const bool shown = m.CardFieldsShown;
    // A zero transfer date yields an empty string, which TextOrNull turns into null.
    const std::string date =
        shown && !m.TransferDate.IsZero() ? platform::FormatDateTime(m.TransferDate, "yyyy-MM-dd'T'hh:mm:ss") : "";
    return QJsonObject{
        {"nad", int(m.NAD)},
        {"card_id", int(m.CardID)},
        {"card_name", Q(m.CardName)},
        {"serial", shown ? QJsonValue(int(m.Serial)) : QJsonValue(QJsonValue::Null)},
        {"version", shown ? TextOrNull(m.Version) : QJsonValue(QJsonValue::Null)},
        {"transfer_date", TextOrNull(date)},
        {"status", Q(m.Status)},
    };
}

QJsonObject InventoryJson(const TInventory& Inventory)
{
    QJsonArray controllers;
    // One object per controller in inventory order, each with its modules nested under it.
    for (const TInventoryController& c : Inventory.Controllers) {
        QJsonArray modules;
        for (const TInventoryModule& m : c.Modules)
            modules.append(InventoryModuleJson(m));
        controllers.append(QJsonObject{{"nad", int(c.NAD)},
                                       {"ip", TextOrNull(c.IP)},
                                       {"answered", c.Answered},
                                       {"scan_error", TextOrNull(c.ScanError)},
                                       {"modules", modules}});
    }
    return QJsonObject{{"controllers", controllers}};
}

// ---- verify ----

std::string ChecksumCell(const TVerifyResult& R)
{
    const TFirmwareComparison& c = R.Comparison;
    // "-" when the module was not read or its header checksum is unknown, "ok" on a match,
    // otherwise both values, e.g. "bad (0x1234, image gives 0xABCD)".
    if (R.Outcome == TVerifyOutcome::voNotRead || !c.ModuleChecksumKnown)
        return "-";
    if (c.ModuleChecksumMatches())
        return "ok";
    return "bad (" + Hex4(c.ModuleCrc) + ", image gives " + Hex4(c.ModuleBodyCrc) + ")";
}

const TVerifyResult* ResultFor(const std::vector<TVerifyResult>& Results, int32_t NAD)
{
    // Linear search for the first result with this NAD; null when the module has no verify result.
    for (const TVerifyResult& r : Results)
        if (r.NAD == NAD)
            return &r;
    return nullptr;
}

// ---- image ----

QJsonObject ImageJson(const std::string& File, const THexImageInfo& Info)
{
    // "accepted" follows Usable(), not Accepted, so a file that parsed but failed the header check
    // is reported as refused.
    QJsonObject o{{"file", Q(File)}, {"accepted", Info.Usable()}};
    if (!Info.Usable()) {
        // Only a positive line number is given; otherwise null.
        o["line"] = Info.Report.Line > 0 ? QJsonValue(Info.Report.Line) : QJsonValue(QJsonValue::Null);
        // When the records parsed (Accepted) but the file is still not usable, the refusal is put
        // on the header rather than on a HEX rule.
        o["rule"] = Info.Accepted ? "header" : Q(HexRuleName(Info.Report.Rule));
        o["reason"] = Q(Info.RefusalText());
        return o;
    }
    const TMBXHeader& h = Info.Header;
    QJsonArray ranges;
    for (const THexRange& r : Info.Report.Ranges)
        ranges.append(QJsonObject{{"first", r.First}, {"last", r.Last}});
    o["card_id"] = int(h.card_id);
    o["card_name"] = Q(CardIdToName(h.card_id));
    o["version"] = Q(MBXVersionText(h.major, h.minor, h.release, h.build));
    o["image_size"] = int(Info.ImageSize);
    o["start_address"] = Info.StartAddress;
    // Stored and computed values sit side by side so a reader can compare them.
    o["code_size"] = QJsonObject{{"stored", int(h.code_size)}, {"computed", int(Info.ComputedCodeSize)}};
    o["checksum"] = QJsonObject{{"stored", int(h.crc)}, {"computed", int(Info.ComputedCrc)}};
    o["ranges"] = ranges;
    return o;
}

std::string ImageText(const std::string& File, const THexImageInfo& Info)
{
    const TMBXHeader& h = Info.Header;
    std::string ranges;
    for (const THexRange& r : Info.Report.Ranges)
        ranges += (ranges.empty() ? "" : ", ") + HexRangeText(r);
    // Pads each key to 17 columns so the values line up; resize would cut a longer key, and every
    // key used here is shorter.
    const auto line = [](const char* Key, const std::string& Value) {
        std::string k = Key;
        k.resize(17, ' ');
        return k + Value + "\n";
    };
    std::string text = line("File", File);
    if (Info.HasHeader) {
        text += line("Card", std::to_string(h.card_id) + " (" + CardIdToName(h.card_id) + ")");
        text += line("Version", MBXVersionText(h.major, h.minor, h.release, h.build));
    }
    text += line("Image size", std::to_string(Info.ImageSize) + " bytes, data from " +
                                   (Info.StartAddress < 0 ? std::string("nowhere") : Hex4(unsigned(Info.StartAddress))));
    if (Info.HasHeader) {
        text += line("Code size", "stored " + std::to_string(h.code_size) + ", computed " +
                                      std::to_string(Info.ComputedCodeSize) +
                                      (Info.CodeSizeMatches() ? " (matches)" : " (set when loaded)"));
        text += line("Header checksum", "stored " + Hex4(h.crc) + ", computed " + Hex4(Info.ComputedCrc) +
                                            (Info.CrcMatches() ? " (matches)" : " (set when loaded)"));
    }
    text += line("Records", ranges.empty() ? "none" : ranges);
    return text;
}

} // namespace

int TCliCommands::Inventory()
{
    // Progress lines go to standard error only when it is a terminal and --quiet is off, so
    // redirected output is not filled with them.
    const bool progress = !fLine.Global.Quiet && os::IsTerminal(os::TStdStream::Error);
    const TInventory inventory =
        TakeInventory(fSession, fLine.Controllers, [&](const TInventoryController& c, int index, int count) {
            if (progress)
                fUser.Note(ProgressLine(c, index, count));
            return !fUser.Cancelled();
        });
    if (inventory.LinkFailed) {
        // The adapter name is added only when the session has one.
        fUser.Error("the network link cannot be opened" + (fSession.EthernetAdapterID().empty()
                                                                ? std::string()
                                                                : " on adapter " + fSession.EthernetAdapterID()));
        return exLink;
    }
    const TTextRows rows = InventoryRows(inventory);
    int rc = exOK;
    std::string error;
    // A CSV write failure does not stop the table or JSON from printing; it is remembered as
    // exUsage.
    if (!fLine.CsvFile.empty() && !SaveTextFile(fLine.CsvFile, DelimitedText(rows, CsvFormat), error)) {
        fUser.Error(error);
        rc = exUsage;
    }
    if (fLine.Global.Json)
        PrintJson(InventoryJson(inventory));
    else if (rows.size() > 1)
        PrintText(TableOf(rows).Text());
    // Exit checks run in order: cancel first, then no controller answering, then per-controller
    // scan failures. The first two override a CSV error.
    if (inventory.Cancelled || fUser.Cancelled())
        return exCancelled;
    if (inventory.AnsweredCount() == 0) {
        fUser.Error("no controller answered");
        return exLink;
    }
    for (const TInventoryController& c : inventory.Controllers)
        if (c.ScanFailed())
            fUser.Error("controller " + std::to_string(c.NAD) + ": module " + InventoryControllerStatus(c));
    // exModule is returned only when the CSV step did not already set exUsage.
    if (rc == exOK && inventory.ScanFailedCount() > 0)
        return exModule;
    return rc;
}

int TCliCommands::Verify()
{
    // The firmware file is checked before any scan, so a refused file ends the command before the
    // controller is used.
    if (!fSession.OpenFirmware(fLine.Firmware)) {
        fUser.Error("firmware file refused: " + fLine.Firmware);
        return exInputFile;
    }
    std::vector<TSelected> selected;
    std::vector<TVerifyResult> results;
    int rc = ScanModules();
    bool started = false;
    // A failed selection still falls through to the table, so every requested module gets a row
    // saying why it was not verified.
    if (rc == exOK && SelectModules(selected, false)) {
        fUser.BeginRun();
        const TRunResult result = VerifyFirmware(fSession, results);
        // Results are consulted only once VerifyFirmware has run.
        started = true;
        rc = ExitForRun(result, selected);
    } else if (rc == exOK) {
        rc = exModule;
    }

    QJsonArray rows;
    TTextTable table({"NAD", "Result", "First difference", "Bytes", "Header checksum", "Detail"});
    // One row per --module in command-line order. SelectModules puts the requested modules first
    // in that order, so selected[i] belongs to request i; past its end, a placeholder with no
    // device stands in.
    for (size_t i = 0; i < fLine.Modules.size(); ++i) {
        const TModuleRequest& request = fLine.Modules[i];
        const TSelected s = i < selected.size() ? selected[i] : TSelected{request, nullptr, {}};
        const TVerifyResult* r = started ? ResultFor(results, request.NAD) : nullptr;
        // "compared" means the module was read; "differs" narrows that to a content mismatch. For
        // example, voNotRead leaves differing bytes and the first difference both null.
        const bool compared = r && r->Outcome != TVerifyOutcome::voNotRead;
        const bool differs = compared && r->Outcome == TVerifyOutcome::voDiffers;
        const std::string result = r ? VerifyOutcomeName(r->Outcome) : "not read";
        // RunDetail is told the module started only when the run began and this NAD has a result.
        const std::string detail = RunDetail(s, started && r, "not read");
        rows.append(QJsonObject{
            {"nad", int(request.NAD)},
            {"result", Q(result)},
            {"first_difference", differs ? QJsonValue(qint64(r->Comparison.FirstDifference)) : QJsonValue(QJsonValue::Null)},
            {"differing_bytes", compared ? QJsonValue(qint64(r->Comparison.Differing)) : QJsonValue(QJsonValue::Null)},
            {"header_checksum_ok", compared && r->Comparison.ModuleChecksumKnown
                                       ? QJsonValue(r->Comparison.ModuleChecksumMatches())
                                       : QJsonValue(QJsonValue::Null)},
            {"status", Q(started ? RunStatus(s.Device) : std::string())},
            {"detail", TextOrNull(detail)},
        });
        table.AddRow({std::to_string(request.NAD), result,
                      differs ? Hex4(unsigned(r->Comparison.FirstDifference)) : "-",
                      compared ? std::to_string(r->Comparison.Differing) : "-", r ? ChecksumCell(*r) : "-", detail});
    }
    if (fLine.Global.Json)
        PrintJson(QJsonObject{{"controller", int(*fLine.Controller)}, {"firmware", Q(fLine.Firmware)}, {"modules", rows}});
    else
        PrintText(table.Text());
    return rc;
}

int TCliCommands::Image()
{
    // JSON is printed for every file, text only for accepted ones; a refusal is then also reported
    // on standard error with exInputFile, even after JSON output.
    const THexImageInfo info = InspectHexFile(fLine.ImageFile);
    if (fLine.Global.Json)
        PrintJson(ImageJson(fLine.ImageFile, info));
    else if (info.Accepted)
        PrintText(ImageText(fLine.ImageFile, info));
    if (!info.Usable()) {
        fUser.Error(fLine.ImageFile + " refused: " + info.RefusalText());
        return exInputFile;
    }
    return exOK;
}
