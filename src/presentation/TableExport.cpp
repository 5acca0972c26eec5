/*
 * Builds the module table as rows of text for export: a fixed header row, then one row per module
 * in list order. Every cell except New NAD comes from ModuleCellText, so an export matches what
 * the table shows.
 */
#include "presentation/TableExport.h"

#include "presentation/TableRules.h"
#include "session/WorkflowSession.h"

TTextRows ModuleTableRows(const TWorkflowSession& Session)
{
    static const int columns[] = {mcNo, mcNAD, mcSerial, mcType, mcFirmware, mcTransferDate, mcNewNAD, mcStatus};
    TTextRows rows;
    rows.push_back({"No.", "NAD", "Serial", "Type", "Firmware", "Transfer date", "New NAD", "Status"});
    const auto& list = Session.Modules().List();
    for (size_t i = 0; i < list.size(); ++i) {
        const TMBXDevice& d = *list[i];
        std::vector<std::string> row;
        for (int c : columns) {
            // ModuleCellText would give the "Enter new NAD" prompt when the value is 0. This
            // branch writes an empty cell instead, and also an empty cell when the row is not
            // editable.
            if (c == mcNewNAD)
                row.push_back(NewNADEditable(d, Session.Checked(&d)) && d.NewNAD() != 0 ? std::to_string(d.NewNAD())
                                                                                          : std::string());
            else
                row.push_back(ModuleCellText(Session, d, c, int(i)));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}
