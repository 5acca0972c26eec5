/*
 * Turns controller variables into typed values and back, keeps an owning list of them, and builds
 * that list from allocation (ALC) text. The text usually comes out of a one-entry ZIP archive read
 * through libzip and checked with CRC-32. Archive bytes go through TAlcArchive::Open and Unpack,
 * then LoadFromText, which splits lines with ForEachAlcLine, skips other controllers' lines with
 * TAlcSection and turns each line into TKorvoVar objects through ParseAlcLine. For transfer by
 * address, BuildRandomAccessBatches groups a list's variables by byte width, and
 * PackWriteRandomValues and UnpackReadRandomAnswer move raw values as little-endian bytes in that
 * same order.
 */
#include "vars/uKorvoVars.h"
#include "platform/Utf8Path.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

// ---------------------------------------------------------------------------------------------
// Numeric helpers

namespace {

// Double to float without undefined behaviour: out of range gives an infinity, as the FPU does.
float ToSingle(double v)
{
    // A finite double beyond float range becomes a signed infinity, so 1e39 gives +inf and -1e39
    // gives -inf; NaN and infinities pass through the plain conversion.
    if (std::isfinite(v) && std::fabs(v) > double(FLT_MAX))
        return v > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return float(v);
}

} // namespace

double VarValueToDouble(const TVarValue& v)
{
    // Every alternative of the variant is arithmetic, so each one widens to double without a
    // failure case.
    return std::visit([](auto x) { return double(x); }, v);
}

// Fails only on NaN, an infinity, or a rounded result outside int32; on failure n is left
// untouched.
bool DoubleToInt32(double v, int32_t& n)
{
    if (!std::isfinite(v))
        return false;
    // Nearest integer, halves to even, whatever the current rounding mode.
    double r = std::floor(v);
    double frac = v - r;
    // Worked cases: 2.5 has floor 2 and frac 0.5, and 2 is even, so it stays 2; 3.5 has floor 3,
    // which is odd, so it becomes 4; -2.5 has floor -3, fmod gives -1, so it becomes -2.
    if (frac > 0.5 || (frac == 0.5 && std::fmod(r, 2.0) != 0.0))
        r += 1.0;
    // The range is checked after rounding, so 2147483647.4 is accepted as 2147483647, while
    // 2147483647.5 rounds to 2147483648 and is refused.
    if (r < -2147483648.0 || r > 2147483647.0)
        return false;
    n = int32_t(r);
    return true;
}

bool VarValueToInt32(const TVarValue& v, int32_t& n)
{
    // Only a float can fail here; it goes through the same half-to-even rounding and range check
    // as doubles.
    if (const float* f = std::get_if<float>(&v))
        return DoubleToInt32(double(*f), n);
    // The remaining alternatives are integers no wider than 32 bits, so the cast keeps their
    // value.
    n = std::visit([](auto x) { return int32_t(x); }, v);
    return true;
}

// ---------------------------------------------------------------------------------------------
// TKorvoVar

namespace {
const std::shared_ptr<const std::string>& EmptyText()
{
    // One shared empty string serves every default-constructed variable, and copies share name and
    // description text through the shared pointers.
    static const auto empty = std::make_shared<const std::string>();
    return empty;
}
} // namespace

TKorvoVar::TKorvoVar() : fName(EmptyText()), fDescription(EmptyText()) {}

TKorvoVar::TKorvoVar(const std::string& AName, int32_t AAddr, int32_t ASize, int32_t AArray, int32_t AArrayIndex,
                     int32_t AOffset, TKorvoVarScope AScope, TKorvoVarTyp ATyp, TKorvoVarVisibility AVisibility,
                     TKorvoVarAccessType AAccessType, const std::string& ADescription, TVarValue AValue)
    : fAddress(AAddr), fSize(ASize), fArrayCount(AArray), fOffset(AOffset), fScope(AScope), fTyp(ATyp),
      fVisibility(AVisibility), fAccessType(AAccessType), fName(std::make_shared<const std::string>(AName)),
      fDescription(std::make_shared<const std::string>(ADescription)), fValue(AValue), fArrayIndex(AArrayIndex)
{
}

void TKorvoVar::Assign(const TKorvoVar* AVar)
{
    // A null source or self-assignment changes nothing.
    if (!AVar || AVar == this)
        return;
    fAddress = AVar->fAddress;
    fSize = AVar->fSize;
    fArrayCount = AVar->fArrayCount;
    fOffset = AVar->fOffset;
    fScope = AVar->fScope;
    fTyp = AVar->fTyp;
    fVisibility = AVar->fVisibility;
    fAccessType = AVar->fAccessType;
    fName = AVar->fName;
    fDescription = AVar->fDescription;
    // The value is rebuilt from the source's raw fKorvoValue through Value(), not copied from its
    // fValue. fLife is not copied, so the target keeps its own lifetime token.
    fValue = AVar->Value();
    fArrayIndex = AVar->fArrayIndex;
    fKorvoValue = AVar->fKorvoValue;
    fWriteReq = AVar->fWriteReq;
    fDiscardNextRead = AVar->fDiscardNextRead;
}

TVarValue TKorvoVar::Value() const
{
    // Decodes the raw 32-bit controller word by type. For example, raw 0x0001FFFF gives 255 as
    // vtBit, 65535 as vtWord and -1 as vtInt, because only the low bits are kept.
    switch (fTyp) {
    case TKorvoVarTyp::vtBit:
        return uint8_t(fKorvoValue & 0xFF);
    case TKorvoVarTyp::vtWord:
        return uint16_t(fKorvoValue & 0xFFFF);
    case TKorvoVarTyp::vtInt:
        return int16_t(uint16_t(fKorvoValue & 0xFFFF));
    case TKorvoVarTyp::vtReal:
        return std::bit_cast<float>(fKorvoValue);
    // vtLong and every type without its own case return the full raw int32.
    default:
        return fKorvoValue;
    }
}

void TKorvoVar::SetValueReduced(int32_t n)
{
    // Sets only fValue, reduced to the type's width; fKorvoValue is left to the caller.
    switch (fTyp) {
    case TKorvoVarTyp::vtBit:
        fValue = uint8_t(n & 0xFF);
        break;
    case TKorvoVarTyp::vtWord:
        fValue = uint16_t(n & 0xFFFF);
        break;
    case TKorvoVarTyp::vtInt:
        fValue = int16_t(uint16_t(n & 0xFFFF));
        break;
    case TKorvoVarTyp::vtLong:
        fValue = n;
        break;
    case TKorvoVarTyp::vtReal:
        fValue = std::bit_cast<float>(n);
        break;
    // Types without a case here, such as timers and counters, get a uint8_t zero, while Value()
    // would report their full raw word.
    default:
        fValue = uint8_t(0);
        break;
    }
}

bool TKorvoVar::SetValue(double v)
{
    // A real keeps its float and the float's bit pattern as the raw word, so the two always
    // describe the same number.
    if (fTyp == TKorvoVarTyp::vtReal) {
        float f = ToSingle(v);
        fValue = f;
        fKorvoValue = std::bit_cast<int32_t>(f);
        return true;
    }
    int32_t n;
    // Other types round half to even. The raw word keeps the unreduced int32, and fValue the
    // reduced one: for vtBit, 300.0 leaves fKorvoValue 300 and fValue 44 (300 & 0xFF). On failure
    // neither field changes.
    if (!DoubleToInt32(v, n))
        return false;
    fKorvoValue = n;
    SetValueReduced(n);
    return true;
}

bool TKorvoVar::SetValue(int64_t v)
{
    // A real takes the double path, so a large integer may lose precision in the float.
    if (fTyp == TKorvoVarTyp::vtReal)
        return SetValue(double(v));
    // Values outside int32 are refused before anything is stored.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        return false;
    fKorvoValue = int32_t(v);
    SetValueReduced(int32_t(v));
    return true;
}

bool TKorvoVar::SetValue(const TVarValue& v)
{
    // A float takes the double path and is rounded for integer types; the integer alternatives
    // widen to int64 and take the range check.
    if (const float* f = std::get_if<float>(&v))
        return SetValue(double(*f));
    return SetValue(int64_t(std::visit([](auto x) { return int64_t(x); }, v)));
}

int32_t TKorvoVar::KorvoValue() const
{
    // Computed from fValue, not fKorvoValue. A real converts the value to float and returns its
    // bits.
    if (fTyp == TKorvoVarTyp::vtReal)
        return std::bit_cast<int32_t>(ToSingle(VarValueToDouble(fValue)));
    int32_t n;
    // Only a float value outside int32 range can fail here; the raw word is then reported as 0.
    if (!VarValueToInt32(fValue, n))
        return 0;
    switch (fTyp) {
    case TKorvoVarTyp::vtBit:
        return n & 0xFF;
    case TKorvoVarTyp::vtWord:
        return n & 0xFFFF;
    case TKorvoVarTyp::vtInt:
        // vtInt is sign-extended from its low 16 bits, so an fValue of -1 gives -1 rather than
        // 65535.
        return int16_t(uint16_t(n & 0xFFFF));
    case TKorvoVarTyp::vtLong:
        return n;
    default:
        return 0;
    }
}

void TKorvoVar::SetKorvoValue(int32_t n)
{
    // Takes a raw word as the controller delivers it; fValue follows through the type's reduction.
    fKorvoValue = n;
    SetValueReduced(n);
}

int32_t TKorvoVar::RealAddress() const
{
    // Summed in 64 bits so large fields cannot overflow. For example, address 0x100, offset 4,
    // array index 3 and size 2 give 0x100 + 4 + 6 = 0x10A when IsArray() holds.
    int64_t a = int64_t(fAddress) + int64_t(fOffset);
    if (IsArray())
        a += int64_t(fArrayIndex) * int64_t(fSize);
    // The sum wraps modulo 2^32 into the signed range.
    return int32_t(uint32_t(uint64_t(a)));
}

bool TKorvoVar::ValueForPLC(double AValue)
{
    // Only a value the type accepts marks the variable; a refused value leaves both flags as they
    // were.
    if (!SetValue(AValue))
        return false;
    fWriteReq = true;
    // fDiscardNextRead is set together with the write request on every accepted value.
    fDiscardNextRead = true;
    return true;
}

bool TKorvoVar::ValueForPLC(const TVarValue& AValue)
{
    if (!SetValue(AValue))
        return false;
    fWriteReq = true;
    fDiscardNextRead = true;
    return true;
}

std::weak_ptr<const void> TKorvoVar::Lifetime() const
{
    // The token is created on the first call. The returned weak pointer expires once no shared
    // owner of the token remains.
    if (!fLife.Token)
        fLife.Token = std::make_shared<const int>(0);
    return fLife.Token;
}

// ---------------------------------------------------------------------------------------------
// TKorvoVarList

TKorvoVarList::~TKorvoVarList() { Clear(); }

int TKorvoVarList::Add(TKorvoVar* AItem)
{
    // A null item is refused with -1. The list owns each added item and deletes it in Clear, and
    // the same pointer may be added twice.
    if (!AItem)
        return -1;
    fItems.push_back(AItem);
    return int(fItems.size()) - 1;
}

TKorvoVar* TKorvoVarList::Items(int AIndex) const
{
    // Out-of-range indexes give nullptr instead of failing.
    if (AIndex < 0 || AIndex >= Count())
        return nullptr;
    return fItems[size_t(AIndex)];
}

int TKorvoVarList::IndexOf(const TKorvoVar* AItem) const
{
    auto it = std::find(fItems.begin(), fItems.end(), AItem);
    return it == fItems.end() ? -1 : int(it - fItems.begin());
}

int TKorvoVarList::Remove(TKorvoVar* AItem)
{
    // Removes only the first occurrence and does not delete the item, so the caller owns it from
    // then on.
    int i = IndexOf(AItem);
    if (i >= 0)
        fItems.erase(fItems.begin() + i);
    return i;
}

void TKorvoVarList::Clear()
{
    // Deletes from the back, so each item is freed exactly once even while the vector shrinks.
    while (!fItems.empty()) {
        delete fItems.back();
        fItems.pop_back();
    }
}

TKorvoVar* TKorvoVarList::FindByName(const std::string& AName) const
{
    // Exact, case-sensitive match returning the first hit. Array elements share one name and are
    // added in index order, so element 0 is found.
    for (TKorvoVar* v : fItems)
        if (v->Name() == AName)
            return v;
    return nullptr;
}

std::vector<std::string> TKorvoVarList::Strings() const
{
    std::vector<std::string> names;
    names.reserve(fItems.size());
    for (const TKorvoVar* v : fItems)
        names.push_back(v->Name());
    return names;
}

std::vector<std::string> TKorvoVarList::GetVarNames(TKorvoVarVisibilitySet AVisibility,
                                                    TKorvoVarAccessTypeSet AAccessType) const
{
    std::vector<std::string> names;
    // A variable is listed only when both its visibility and its access type are in the given
    // sets.
    for (const TKorvoVar* v : fItems)
        if (AVisibility.Contains(v->Visibility()) && AAccessType.Contains(v->AccessType()))
            names.push_back(v->Name());
    return names;
}

// ---- ALC text ----

namespace {

// Any control character or space counts as blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view TrimLeft(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i]))
        ++i;
    return s.substr(i);
}

std::string_view Trim(std::string_view s)
{
    s = TrimLeft(s);
    size_t n = s.size();
    while (n > 0 && IsBlank(s[n - 1]))
        --n;
    return s.substr(0, n);
}

// Hexadecimal digits only, at most 32 bits (wrapping into the signed range); −1 otherwise.
int32_t HexOrMinus1(std::string_view t)
{
    // Empty text gives -1, which is the field's invalid marker.
    if (t.empty())
        return -1;
    uint64_t v = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return -1;
        v = v * 16 + uint64_t(d);
        // Checked after each digit, so a nine-digit value is refused before the accumulator can
        // grow further.
        if (v > 0xFFFFFFFFu)
            return -1;
    }
    return int32_t(uint32_t(v));
}

// Optional sign and decimal digits within 32 bits; −1 otherwise.
int32_t DecOrMinus1(std::string_view t)
{
    bool neg = false;
    // A lone sign leaves the text empty and is refused below.
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty())
        return -1;
    int64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
        // The magnitude may reach 2^31 so that -2147483648 is accepted; a positive 2147483648 is
        // refused by the check after the sign.
        if (v > 2147483648LL)
            return -1;
    }
    if (neg)
        v = -v;
    if (v > 2147483647LL)
        return -1;
    return int32_t(v);
}

bool SameText(std::string_view a, std::string_view b)
{
    // Only ASCII letters are folded; any other bytes must match exactly.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

TKorvoVarScope ScopeFromWord(std::string_view w)
{
    if (SameText(w, "global"))
        return TKorvoVarScope::vsGlobal;
    if (SameText(w, "local"))
        return TKorvoVarScope::vsLocal;
    if (SameText(w, "reg"))
        return TKorvoVarScope::vsReg;
    // Unknown words give vsNone, which makes TAlcLineFields::Valid fail and the line count as
    // malformed.
    return TKorvoVarScope::vsNone;
}

TKorvoVarTyp TypFromWord(std::string_view w)
{
    static const std::array<std::pair<const char*, TKorvoVarTyp>, 13> table = {{
        {"bit", TKorvoVarTyp::vtBit},
        {"word", TKorvoVarTyp::vtWord},
        {"int", TKorvoVarTyp::vtInt},
        {"long", TKorvoVarTyp::vtLong},
        {"real", TKorvoVarTyp::vtReal},
        {"timer", TKorvoVarTyp::vtTimer},
        {"counter", TKorvoVarTyp::vtCounter},
        {"const", TKorvoVarTyp::vtConst},
        {"void", TKorvoVarTyp::vtVoid},
        {"timerbit", TKorvoVarTyp::vtTimerBit},
        {"timerlong", TKorvoVarTyp::vtTimerLong},
        {"counterbit", TKorvoVarTyp::vtCounterBit},
        {"counterlong", TKorvoVarTyp::vtCounterInt},
    }};
    for (const auto& [word, typ] : table)
        if (SameText(w, word))
            return typ;
    // Unknown type words give vtNone, which Valid also refuses.
    return TKorvoVarTyp::vtNone;
}

// The working values of one variable line.
struct TAlcLineFields {
    // The defaults satisfy Valid, so a line can be checked after each field it sets, before the
    // later fields are read.
    int32_t Address = 0;
    int32_t Flags = 0;
    int32_t ArrayCount = 0;
    int32_t Offset = 0;
    int32_t Size = 0;
    TKorvoVarScope Scope = TKorvoVarScope::vsGlobal;
    TKorvoVarTyp Typ = TKorvoVarTyp::vtVoid;
    // A name of its own replaces "noname"; an empty name token makes the line invalid.
    std::string_view Name = "noname";
    std::string_view Description;

    bool Valid() const
    {
        // Every numeric field uses -1 as its parse-failure marker, so any of them being -1 rejects
        // the line.
        return Address != -1 && Size != -1 && ArrayCount != -1 && Offset != -1 && Flags != -1 &&
               Scope != TKorvoVarScope::vsNone && Typ != TKorvoVarTyp::vtNone && !Name.empty();
    }
};

// The token of field k (1..9) at the start of rest, which has no leading blanks. Fields are
// separated by spaces only; a field without a space after it counts only as name or description.
std::string_view NextToken(std::string_view rest, int k)
{
    // The description takes the whole remaining text, spaces included.
    if (k == 9)
        return Trim(rest);
    size_t p = rest.find(' ');
    // The token runs up to the next space; Trim drops that space. For "0100 2 0 0 2 global word
    // Speed motor speed", the fields are 0x100, 2, 0, 0, 2, global, word, Speed and "motor speed".
    if (p != std::string_view::npos)
        return Trim(rest.substr(0, p + 1));
    // Only the name may end the line without a following space; any earlier field missing its
    // space becomes empty and invalid.
    if (k == 8)
        return Trim(rest);
    return {};
}

void SetField(TAlcLineFields& w, int k, std::string_view token)
{
    // Address and flags are hexadecimal, array count, offset and size are decimal, and scope and
    // type are words.
    switch (k) {
    case 1: w.Address = HexOrMinus1(token); break;
    case 2: w.Flags = HexOrMinus1(token); break;
    case 3: w.ArrayCount = DecOrMinus1(token); break;
    case 4: w.Offset = DecOrMinus1(token); break;
    case 5: w.Size = DecOrMinus1(token); break;
    case 6: w.Scope = ScopeFromWord(token); break;
    case 7: w.Typ = TypFromWord(token); break;
    case 8: w.Name = token; break;
    default: w.Description = token; break;
    }
}

} // namespace

bool TKorvoVarList::ParseAlcLine(std::string_view Line, bool ArraysAsSingleVar)
{
    TAlcLineFields w;
    std::string_view rest = Line;
    for (int k = 1; k <= 9; ++k) {
        rest = TrimLeft(rest);
        std::string_view token = NextToken(rest, k);
        // The token always starts the rest (its leading blanks are gone), so deleting its first
        // occurrence drops that prefix; an empty token deletes nothing.
        rest.remove_prefix(token.size());
        // An empty first token (a blank line, or a single word with no space) and the header lines
        // starting with ";CPU" or ";Addr" are skipped as accepted lines.
        if (k == 1 && (token.empty() || token == ";CPU" || token == ";Addr"))
            return true;
        SetField(w, k, token);
        // Validity is checked after every field, so the first bad field ends the line as
        // malformed.
        if (!w.Valid())
            return false;
    }

    // Non-global and const lines are well formed but add no variable.
    if (w.Scope != TKorvoVarScope::vsGlobal || w.Typ == TKorvoVarTyp::vtConst)
        return true;

    // Without ArraysAsSingleVar the array count gives the number of elements, so 4 adds four
    // variables, and a count of 0 or below adds none. With it, exactly one variable is added.
    const int64_t elements = ArraysAsSingleVar ? 1 : std::max<int64_t>(w.ArrayCount, 0);
    // The cap is checked for the whole line before any allocation, so a line never adds only part
    // of its elements.
    if (int64_t(Count()) + elements > int64_t(kMaxAlcVariables))
        return false;

    // Flag bit value 2 selects user visibility and bit value 1 read-only access; each variable
    // starts with a uint8_t zero value.
    TKorvoVar proto(std::string(w.Name), w.Address, w.Size, w.ArrayCount, 0, w.Offset, w.Scope, w.Typ,
                    (w.Flags & 2) ? TKorvoVarVisibility::vvUser : TKorvoVarVisibility::vvSystem,
                    (w.Flags & 1) ? TKorvoVarAccessType::vaReadOnly : TKorvoVarAccessType::vaReadWrite,
                    std::string(w.Description), uint8_t(0));
    for (int32_t i = 0; i < int32_t(elements); ++i) {
        auto* v = new TKorvoVar(proto);
        // Each copy differs only by its index, which RealAddress multiplies by Size to step
        // through the array.
        v->fArrayIndex = i;
        Add(v);
    }
    return true;
}

namespace {
// Another controller's sections may come first; ours starts at its CPU line.
class TAlcSection {
public:
    // NAD -1 parses from the first line. Any other NAD waits for a line containing the CPU marker
    // and then parses everything after it, later sections included.
    explicit TAlcSection(int KorvoNAD) : fParsing(KorvoNAD == -1) {}
    bool Parsing(std::string_view Line)
    {
        // The marker line itself is parsed too, and its ";CPU" first token makes ParseAlcLine skip
        // it.
        if (!fParsing && Line.find(";CPU Korvo-2 ") != std::string_view::npos)
            fParsing = true;
        return fParsing;
    }

private:
    bool fParsing;
};

[[noreturn]] void ThrowAlcLineError(size_t Index)
{
    // The index is zero-based, as given by the caller's loop.
    throw EAlcParseError("Error parsing ALC data on line " + std::to_string(Index));
}
} // namespace

// Appends to the list without clearing it; a malformed line throws EAlcParseError with the
// variables of earlier lines still in the list.
void TKorvoVarList::LoadFromStr(const std::vector<std::string>& AlcStr, int KorvoNAD, bool ArraysAsSingleVar)
{
    TAlcSection section(KorvoNAD);
    for (size_t i = 0; i < AlcStr.size(); ++i)
        if (section.Parsing(AlcStr[i]) && !ParseAlcLine(AlcStr[i], ArraysAsSingleVar))
            ThrowAlcLineError(i);
}

TAlcTextLoad TKorvoVarList::LoadFromText(std::string_view Text, int KorvoNAD, bool ArraysAsSingleVar)
{
    TAlcSection section(KorvoNAD);
    TAlcTextLoad load;
    ForEachAlcLine(Text, [&](size_t Index, std::string_view Line) {
        // Lines counts every line delivered; ContentLines counts only those handed to the parser.
        ++load.Lines;
        // An empty line is accepted without a variable and cannot be the section's CPU line.
        if (Line.empty() || !section.Parsing(Line))
            return true;
        ++load.ContentLines;
        if (!ParseAlcLine(Line, ArraysAsSingleVar))
            ThrowAlcLineError(Index);
        return true;
    });
    return load;
}

void TKorvoVarList::LoadFromStream(const TMemoryStream& AlcStream, int KorvoNAD)
{
    const auto* p = reinterpret_cast<const char*>(AlcStream.Memory());
    // The stream's bytes are read in place, and arrays are always expanded into elements.
    LoadFromText(std::string_view(p, AlcStream.Size()), KorvoNAD, false);
}

bool TKorvoVarList::LoadFromFile(const std::string& FName, int KorvoNAD)
{
    std::ifstream in(platform::PathFromUtf8(FName), std::ios::binary);
    // Returns false only for a file that cannot be opened or read, or that exceeds
    // kMaxAlcTextBytes; parse errors still throw.
    if (!in)
        return false;
    std::string text;
    char chunk[65536];
    while (in) {
        in.read(chunk, sizeof(chunk));
        // The last short read sets eof or fail, but gcount still reports its bytes, so the tail is
        // appended before the loop ends.
        const size_t n = size_t(in.gcount());
        if (text.size() + n > kMaxAlcTextBytes)
            return false;
        text.append(chunk, n);
    }
    // bad() separates a real read error from the normal end of the file.
    if (in.bad())
        return false;
    LoadFromText(text, KorvoNAD, false);
    return true;
}

void ForEachAlcLine(std::string_view text, const std::function<bool(size_t Index, std::string_view Line)>& Line)
{
    // A leading UTF-8 byte order mark is dropped so it cannot become part of the first field.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    size_t index = 0;
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c != '\r' && c != '\n') {
            ++i;
            continue;
        }
        // CR, LF and CRLF each end one line. "a\r\nb\n\nc" yields "a", "b", "" and "c" with
        // indexes 0 to 3, and CR CR yields two lines. A false return stops at once.
        if (!Line(index++, text.substr(start, i - start)))
            return;
        i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        start = i;
    }
    // A last line without a terminator is still delivered, and its callback result is ignored; a
    // trailing terminator adds no empty line.
    if (start < text.size())
        Line(index, text.substr(start));
}

std::vector<std::string> SplitAlcLines(std::string_view text)
{
    std::vector<std::string> lines;
    ForEachAlcLine(text, [&](size_t, std::string_view line) {
        lines.emplace_back(line);
        return true;
    });
    return lines;
}

// ---------------------------------------------------------------------------------------------
// The archive

uint32_t Crc32(const uint8_t* data, size_t size)
{
    // The reflected CRC-32 table is built once. It is the checksum ZIP stores per entry, which is
    // why Unpack compares it with st.crc.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

TAlcArchive::~TAlcArchive() { Close(); }

void TAlcArchive::Close()
{
    // zip_discard frees the archive without writing. The bytes are cleared only afterwards,
    // because the buffer source reads from them.
    if (fZip)
        zip_discard(fZip);
    fZip = nullptr;
    fBytes.clear();
}

bool TAlcArchive::Open(const uint8_t* data, size_t size)
{
    Close();
    fError.clear();
    // The input is copied, so the archive does not depend on the caller's buffer; the source's
    // freep of 0 leaves fBytes owned here.
    if (size)
        fBytes.assign(data, data + size);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(fBytes.empty() ? nullptr : fBytes.data(), fBytes.size(), 0, &err);
    if (src) {
        fZip = zip_open_from_source(src, ZIP_RDONLY, &err);
        // Once opened, the archive owns the source; after a failed open the source must be freed
        // here.
        if (!fZip)
            zip_source_free(src);
    }
    if (!fZip) {
        const char* why = zip_error_strerror(&err);
        fError = why ? why : "not a ZIP archive";
        fBytes.clear();
    }
    zip_error_fini(&err);
    return fZip != nullptr;
}

int64_t TAlcArchive::EntryCount() const
{
    // An archive that is not open reports zero entries, which also makes Unpack refuse every
    // index.
    return fZip ? int64_t(zip_get_num_entries(fZip, 0)) : 0;
}

bool TAlcArchive::Unpack(int64_t AIndex, std::string& Contents)
{
    Contents.clear();
    fError.clear();
    if (AIndex < 0 || AIndex >= EntryCount()) {
        fError = "Index out of range.";
        return false;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    // An entry without a known size and CRC is refused with the same message as a bad index.
    if (zip_stat_index(fZip, zip_uint64_t(AIndex), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        !(st.valid & ZIP_STAT_CRC)) {
        fError = "Index out of range.";
        return false;
    }
    const std::string name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    // The stated size comes from the peer: never allocate on its word beyond what an ALC text
    // can sensibly be.
    if (st.size > kMaxAlcTextBytes) {
        fError = "Entry \"" + name + "\" is too large (" + std::to_string(st.size) + " bytes, at most " +
                 std::to_string(kMaxAlcTextBytes) + ").";
        return false;
    }

    // The buffer is sized from the checked entry size, and zip_fread may return less than asked,
    // so reading loops until full, at end or on error.
    std::string data(size_t(st.size), '\0');
    size_t got = 0;
    if (zip_file_t* f = zip_fopen_index(fZip, zip_uint64_t(AIndex), 0)) {
        while (got < data.size()) {
            zip_int64_t n = zip_fread(f, data.data() + got, data.size() - got);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        zip_fclose(f);
    }
    // Data cut short or not inflatable counts as no contents; the CRC check then reports it.
    if (got < data.size())
        data.clear();
    if (Crc32(reinterpret_cast<const uint8_t*>(data.data()), data.size()) != st.crc) {
        fError = "CRC Error in \"" + name + "\".";
        return false;
    }
    Contents = std::move(data);
    return true;
}

std::unique_ptr<TKorvoVarList> AlcVarListFromArchive(const TMemoryStream& Archive, int KorvoNAD,
                                                     bool ArraysAsSingleVar, std::string* error)
{
    // Requires exactly one entry. EAlcParseError from LoadFromText passes through, and error is
    // set only when unpacking fails.
    auto list = std::make_unique<TKorvoVarList>();
    TAlcArchive zip;
    if (zip.Open(Archive) && zip.EntryCount() == 1) {
        std::string text;
        if (zip.Unpack(0, text))
            list->LoadFromText(text, KorvoNAD, ArraysAsSingleVar);
        else if (error)
            *error = zip.LastError();
    }
    // An archive that cannot be opened, unpacked or parsed into variables gives null, as does a
    // text with no global variables.
    if (list->Count() == 0)
        return nullptr;
    return list;
}

namespace {
std::unique_ptr<TKorvoVarList> ReadAlcVarList(const TReadAlcFunc& ReadAlc, int KorvoNAD, bool ArraysAsSingleVar,
                                              std::string* error)
{
    TMemoryStream archive;
    // A missing read function or a failed read gives null and leaves error untouched.
    if (!ReadAlc || !ReadAlc(archive))
        return nullptr;
    return AlcVarListFromArchive(archive, KorvoNAD, ArraysAsSingleVar, error);
}
} // namespace

std::unique_ptr<TKorvoVarList> GetAlcVarList(const TReadAlcFunc& ReadAlc, int KorvoNAD, std::string* error)
{
    return ReadAlcVarList(ReadAlc, KorvoNAD, false, error);
}

std::unique_ptr<TKorvoVarList> GetAlcVarListArraysAsSingleVar(const TReadAlcFunc& ReadAlc, int KorvoNAD,
                                                              std::string* error)
{
    return ReadAlcVarList(ReadAlc, KorvoNAD, true, error);
}

bool LoadAlcArchive(TKorvoVarList& List, const TMemoryStream& Archive, int KorvoNAD, std::string* error)
{
    TAlcArchive zip;
    // Unlike AlcVarListFromArchive, extra entries are allowed and only the first one is used.
    if (!zip.Open(Archive) || zip.EntryCount() < 1)
        return false;
    std::string text;
    if (!zip.Unpack(0, text)) {
        if (error)
            *error = zip.LastError();
        return false;
    }
    // Empty text fails, but text that yields no variables still returns true. Variables are
    // appended, so the caller clears List first when it wants only this archive's variables.
    if (text.empty())
        return false;
    List.LoadFromText(text, KorvoNAD, false);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Random access by address

int RandomAccessWidth(TKorvoVarTyp ATyp)
{
    // Byte widths for transfer by address; 0 marks types that are never sent this way.
    switch (ATyp) {
    case TKorvoVarTyp::vtBit:
        return 1;
    case TKorvoVarTyp::vtWord:
    case TKorvoVarTyp::vtInt:
        return 2;
    case TKorvoVarTyp::vtLong:
    case TKorvoVarTyp::vtReal:
        return 4;
    default:
        return 0;
    }
}

bool RandomAccessAddress(const TKorvoVar& AVar, uint16_t& Address)
{
    int32_t a = AVar.RealAddress();
    // The wrapped int32 address must fit 16 bits; a negative address is refused too.
    if (a < 0 || a > 0xFFFF)
        return false;
    Address = uint16_t(a);
    return true;
}

namespace {
TRandomAccessBatch GroupChunk(std::vector<TKorvoVar*> chunk)
{
    TRandomAccessBatch b;
    b.Chunk = std::move(chunk);
    // Orders Vars by width, all 1-byte, then 2-byte, then 4-byte, keeping list order within each
    // width. For a chunk [long A, bit B, word C], Vars becomes [B, C, A] with one of each count.
    // Variables of width 0 or with an address outside 16 bits stay in Chunk only.
    for (int width : {1, 2, 4}) {
        for (TKorvoVar* v : b.Chunk) {
            uint16_t address;
            if (RandomAccessWidth(v->Typ()) != width || !RandomAccessAddress(*v, address))
                continue;
            b.Addresses.push_back(address);
            b.Vars.push_back(v);
            (width == 1 ? b.VarCount1 : width == 2 ? b.VarCount2 : b.VarCount4)++;
        }
    }
    return b;
}
} // namespace

std::vector<TRandomAccessBatch> BuildRandomAccessBatches(const TKorvoVarList& List, size_t ChunkSize)
{
    // A chunk size of 0 is treated as 1 so the loop always advances.
    if (ChunkSize == 0)
        ChunkSize = 1;
    std::vector<TRandomAccessBatch> batches;
    const size_t count = size_t(List.Count());
    // Chunks are consecutive slices of the list; 10 variables in chunks of 4 give batches of 4, 4
    // and 2.
    for (size_t start = 0; start < count; start += ChunkSize) {
        std::vector<TKorvoVar*> chunk;
        for (size_t i = start; i < std::min(count, start + ChunkSize); ++i)
            chunk.push_back(List.Items(int(i)));
        batches.push_back(GroupChunk(std::move(chunk)));
    }
    return batches;
}

std::vector<uint8_t> PackWriteRandomValues(const TRandomAccessBatch& Batch)
{
    std::vector<uint8_t> out;
    out.reserve(Batch.DataSize());
    for (const TKorvoVar* v : Batch.Vars) {
        // Uses KorvoValue(), which comes from fValue. Bytes go out low first, so a vtWord of
        // 0x1234 sends 0x34 then 0x12.
        uint32_t raw = uint32_t(v->KorvoValue());
        for (int i = 0; i < RandomAccessWidth(v->Typ()); ++i)
            out.push_back(uint8_t(raw >> (8 * i)));
    }
    return out;
}

bool UnpackReadRandomAnswer(const TRandomAccessBatch& Batch, const std::vector<uint8_t>& Data)
{
    size_t need = 0;
    for (const TKorvoVar* v : Batch.Vars)
        need += size_t(RandomAccessWidth(v->Typ()));
    // A short answer changes no variable; extra bytes after the needed ones are ignored.
    if (Data.size() < need)
        return false;
    size_t p = 0;
    for (TKorvoVar* v : Batch.Vars) {
        const int width = RandomAccessWidth(v->Typ());
        uint32_t raw = 0;
        for (int i = 0; i < width; ++i)
            raw |= uint32_t(Data[p + size_t(i)]) << (8 * i);
        p += size_t(width);
        // The raw word is zero-extended from its width, so a vtInt answer of 0xFFFF stores 65535
        // and Value() then reports -1.
        v->SetKorvoValue(int32_t(raw));
    }
    return true;
}

bool WriteVarBytes(const TKorvoVar& AVar, double Value, std::vector<uint8_t>& Bytes)
{
    Bytes.clear();
    const int width = RandomAccessWidth(AVar.Typ());
    // Types without a width succeed with no bytes.
    if (width == 0)
        return true;
    uint32_t raw;
    if (AVar.Typ() == TKorvoVarTyp::vtReal) {
        raw = std::bit_cast<uint32_t>(ToSingle(Value));
    } else {
        int32_t n;
        // An integer is rounded half to even and then only its low bytes are kept: 300.0 for a
        // vtBit gives the single byte 0x2C.
        if (!DoubleToInt32(Value, n))
            return false;
        raw = uint32_t(n);
    }
    for (int i = 0; i < width; ++i)
        Bytes.push_back(uint8_t(raw >> (8 * i)));
    return true;
}
