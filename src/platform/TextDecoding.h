// Turning the bytes of a text file into text, the way the operating system's own text files are
// read: a byte-order mark selects UTF-8 or UTF-16, otherwise the system's 8-bit code page.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// BOM EF BB BF = UTF-8, FF FE = UTF-16 little-endian, FE FF = UTF-16 big-endian (the mark itself
// is dropped); no mark = the system's 8-bit code page. Bytes that do not decode become U+FFFD,
// a lone last byte of a UTF-16 text included. Never fails.
std::u16string DecodeText(const std::vector<uint8_t>& bytes);

// UTF-16 to UTF-8; an unpaired surrogate becomes "?".
std::string Utf16ToUtf8(std::u16string_view text);

// Splits at CR LF, LF or a lone CR. A break at the very end does not start another line.
std::vector<std::u16string> SplitLines(std::u16string_view text);
// The same lines handed one by one to Line (views into text), so that a large text is not copied
// line by line first. Line returns false to stop.
void ForEachLine(std::u16string_view text, const std::function<bool(std::u16string_view)>& Line);

} // namespace platform
