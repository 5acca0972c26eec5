// Tables as delimited text for spreadsheets: comma-separated files and tab-separated text for the
// clipboard, with the quoting that keeps a separator, a quote or a line break inside its field.
#pragma once

#include <string>
#include <vector>

using TTextRows = std::vector<std::vector<std::string>>;

struct TDelimitedFormat {
    char Separator;
    const char* LineEnd;
};
// Comma-separated, lines ended by CR LF (RFC 4180).
inline constexpr TDelimitedFormat CsvFormat{',', "\r\n"};
// Tab-separated, as a spreadsheet takes it from the clipboard.
inline constexpr TDelimitedFormat TsvFormat{'\t', "\n"};

// The field as it stands in the text: in double quotes, each quote doubled, when it holds the
// separator, a quote, a line break, or a blank at either end; otherwise unchanged.
std::string DelimitedField(const std::string& Text, const TDelimitedFormat& Format);
// Every row on its own line, every line ended (the last one too).
std::string DelimitedText(const TTextRows& Rows, const TDelimitedFormat& Format);

// Writes Text to Path, replacing a file of that name. False with the reason in Error.
bool SaveTextFile(const std::string& Path, const std::string& Text, std::string& Error);
