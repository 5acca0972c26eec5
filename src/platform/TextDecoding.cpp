/*
 * Decodes file bytes to UTF-16 through Qt's converters, choosing the encoding by byte-order mark,
 * and walks the text line by line. SplitLines is ForEachLine copying each view into an owned
 * string.
 */
#include "platform/TextDecoding.h"

#include <QString>
#include <QStringDecoder>

namespace platform {

namespace {

std::u16string ToU16(const QString& s)
{
    // QString holds UTF-16 code units, so they copy straight into a u16string of the same length.
    return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()));
}

std::u16string Decode(QStringConverter::Encoding encoding, const char* data, qsizetype size)
{
    // Stateless: a sequence cut off at the end of the file is shown as a replacement character
    // instead of being held back for more input that never comes.
    QStringDecoder decoder(encoding, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(QByteArrayView(data, size));
    return ToU16(text);
}

} // namespace

std::u16string DecodeText(const std::vector<uint8_t>& bytes)
{
    const char* p = reinterpret_cast<const char*>(bytes.data());
    const qsizetype n = qsizetype(bytes.size());
    // The three-byte UTF-8 mark is tested before the two-byte UTF-16 marks, and each mark is
    // skipped before decoding.
    if (n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF)
        return Decode(QStringConverter::Utf8, p + 3, n - 3);
    if (n >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
        return Decode(QStringConverter::Utf16LE, p + 2, n - 2);
    if (n >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
        return Decode(QStringConverter::Utf16BE, p + 2, n - 2);
    return ToU16(QString::fromLocal8Bit(p, n));
}

std::string Utf16ToUtf8(std::u16string_view text)
{
    return QString::fromUtf16(text.data(), qsizetype(text.size())).toUtf8().toStdString();
}

void ForEachLine(std::u16string_view text, const std::function<bool(std::u16string_view)>& Line)
{
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        const char16_t c = text[i];
        if (c == u'\r' || c == u'\n') {
            if (!Line(text.substr(start, i - start)))
                return;
            // CR followed by LF counts as one break, so "a\r\nb" gives "a" and "b" with no empty
            // line between.
            i += (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    // Text after the last break is handed out here; a trailing break adds no empty line, while
    // "a\n\nb" yields "a", "", "b".
    if (start < text.size())
        Line(text.substr(start));
}

std::vector<std::u16string> SplitLines(std::u16string_view text)
{
    std::vector<std::u16string> lines;
    ForEachLine(text, [&](std::u16string_view line) {
        lines.emplace_back(line);
        return true;
    });
    return lines;
}

} // namespace platform
