/*
 * Joins rows of fields into delimited text, quoting a field only when its content needs it, and
 * writes text in binary mode so the format's line ends reach the file unchanged.
 */
#include "platform/DelimitedText.h"
#include "platform/Utf8Path.h"

#include <cerrno>
#include <cstring>
#include <fstream>

std::string DelimitedField(const std::string& Text, const TDelimitedFormat& Format)
{
    const bool quote = Text.find_first_of(std::string("\"\r\n") + Format.Separator) != std::string::npos ||
                       (!Text.empty() && (Text.front() == ' ' || Text.back() == ' '));
    if (!quote)
        return Text;
    std::string field = "\"";
    for (char c : Text) {
        // Each quote is doubled: He said "hi" becomes "He said ""hi""" once the outer quotes are
        // added.
        if (c == '"')
            field += '"';
        field += c;
    }
    return field + "\"";
}

std::string DelimitedText(const TTextRows& Rows, const TDelimitedFormat& Format)
{
    std::string text;
    for (const auto& row : Rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            if (i > 0)
                text += Format.Separator;
            text += DelimitedField(row[i], Format);
        }
        // Every row is ended, the last too; an empty row gives a bare line end.
        text += Format.LineEnd;
    }
    return text;
}

bool SaveTextFile(const std::string& Path, const std::string& Text, std::string& Error)
{
    // Cleared so the message adds a system reason only when this open or write set one.
    errno = 0;
    std::ofstream out(platform::PathFromUtf8(Path), std::ios::binary | std::ios::trunc);
    if (out) {
        out.write(Text.data(), std::streamsize(Text.size()));
        out.close();
    }
    if (!out) {
        Error = "cannot write \"" + Path + "\"" + (errno ? std::string(": ") + std::strerror(errno) : std::string());
        return false;
    }
    return true;
}
