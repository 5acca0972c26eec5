// What korvombx prints: aligned text tables for people, one JSON document for programs.
#pragma once

#include <QJsonObject>

#include <string>
#include <vector>

class TMBXDevice;

// Columns with a header line; every column as wide as its widest cell.
class TTextTable {
public:
    explicit TTextTable(std::vector<std::string> Headers) : fHeaders(std::move(Headers)) {}
    void AddRow(std::vector<std::string> Cells) { fRows.push_back(std::move(Cells)); }
    std::string Text() const;

private:
    std::vector<std::string> fHeaders;
    std::vector<std::vector<std::string>> fRows;
};

// Writes the document to standard output, indented, with a final line break.
void PrintJson(const QJsonObject& Document);
void PrintText(const std::string& Text);

// ISO 8601 local time ("2024-05-01T12:30:00"), or empty when the module holds no date.
std::string TransferDateIso(const TMBXDevice& Device);
