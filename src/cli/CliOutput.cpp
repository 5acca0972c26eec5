/*
 * Formats what the command line prints. TTextTable pads each column to its widest cell plus two
 * spaces, PrintJson and PrintText write to standard output and flush at once, and TransferDateIso
 * renders a module's transfer date for either form.
 */
#include "cli/CliOutput.h"

#include "modules/uMBXDevices.h"
#include "platform/DateTime.h"

#include <QJsonDocument>

#include <algorithm>
#include <iostream>

std::string TTextTable::Text() const
{
    std::vector<size_t> widths(fHeaders.size(), 0);
    const auto measure = [&](const std::vector<std::string>& cells) {
        // Only as many columns as headers are measured and printed, so a row's extra cells are
        // dropped and a short row gets blanks.
        for (size_t i = 0; i < cells.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], cells[i].size());
    };
    measure(fHeaders);
    for (const auto& row : fRows)
        measure(row);
    std::string out;
    const auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (size_t i = 0; i < widths.size(); ++i) {
            const std::string cell = i < cells.size() ? cells[i] : std::string();
            text += cell;
            if (i + 1 < widths.size())
                text += std::string(widths[i] - cell.size() + 2, ' ');
        }
        // Empty trailing cells would leave only spaces, so they are cut.
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        out += text + "\n";
    };
    line(fHeaders);
    for (const auto& row : fRows)
        line(row);
    return out;
}

void PrintJson(const QJsonObject& Document)
{
    std::cout << QJsonDocument(Document).toJson(QJsonDocument::Indented).toStdString() << std::flush;
}

void PrintText(const std::string& Text)
{
    std::cout << Text << std::flush;
}

std::string TransferDateIso(const TMBXDevice& Device)
{
    // A module without a date gives an empty string, not a formatted zero date.
    if (Device.TransferDate().IsZero())
        return {};
    return platform::FormatDateTime(Device.TransferDate(), "yyyy-MM-dd'T'hh:mm:ss");
}
