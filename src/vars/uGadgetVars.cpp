/*
 * Parses and formats number texts in the user's decimal format, takes gadget reference texts
 * apart, converts write-value texts to a variable type's value, and keeps gadget lists whose items
 * hold a non-owning pointer to a matched controller variable, guarded by a weak lifetime handle. A
 * read cycle goes through three steps in order: CollectGadgetRequests picks one controller's read
 * and write requests, AssignKorvoVarsToGadgetVars matches gadgets to variables, applies pending
 * write values and copies the matches into Selected, and CopyValuesToGadgetVars hands the copies'
 * values back. WriteNumValue stores a write value as text that ConvertGadgetWriteValue will accept
 * again during that cycle.
 */
#include "vars/uGadgetVars.h"

#include "platform/UserLocale.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

// ---------------------------------------------------------------------------------------------
// Number texts

namespace {

// Space and every control byte count as blank, so tabs and line ends are trimmed too.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Decimal digits with an optional sign, 32-bit range, nothing else.
bool ParseInt32Exact(std::string_view t, int32_t& v)
{
    int64_t n;
    // Unlike ParseIntegerText alone, blanks at either end are refused here, so "C 7.x" and "C7 .x"
    // are not references.
    if (t.empty() || IsBlank(t.front()) || IsBlank(t.back()) || !ParseIntegerText(t, n))
        return false;
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
        return false;
    v = int32_t(n);
    return true;
}

} // namespace

bool ParseIntegerText(std::string_view AText, int64_t& AValue)
{
    std::string_view t = Trim(AText);
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || !std::all_of(t.begin(), t.end(), IsDigit))
        return false;
    uint64_t v = 0;
    // A negative number may reach 2^63 in magnitude, so "-9223372036854775808" parses while
    // "9223372036854775808" is refused.
    const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
    for (char c : t) {
        const uint64_t d = uint64_t(c - '0');
        // v * 10 + d stays within limit exactly when v <= (limit - d) / 10, so the check never
        // lets v overflow.
        if (v > (limit - d) / 10)
            return false;
        v = v * 10 + d;
    }
    // The negation is done in unsigned arithmetic, so a magnitude of 2^63 turns into the most
    // negative int64 value.
    AValue = neg ? int64_t(0 - v) : int64_t(v);
    return true;
}

bool ParseDecimalNumber(std::string_view AText, double& AValue)
{
    // Both '.' and this separator are read as the point, so with ',' as separator "1,5" and "1.5"
    // both give 1.5.
    const char sep = platform::UserDecimalSeparator();
    std::string_view t = Trim(AText);
    // Rebuild the text in the one form from_chars reads: '.' as the point, no '+'.
    std::string norm;
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        if (t[i] == '-')
            norm += '-';
        ++i;
    }
    size_t digits = 0;
    bool point = false;
    // Only one point is taken; "1.2.3" stops at the second '.' and is then refused because text
    // remains.
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (IsDigit(c)) {
            ++digits;
            norm += c;
        } else if ((c == '.' || c == sep) && !point) {
            point = true;
            norm += '.';
        } else {
            break;
        }
    }
    // Only mantissa digits count, so "-" or "." alone fail while ".5" and "5." are accepted.
    if (digits == 0)
        return false;
    // An exponent needs at least one digit: "1e" and "1e+" are refused.
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        norm += 'e';
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            norm += t[i++];
        size_t expDigits = 0;
        for (; i < t.size() && IsDigit(t[i]); ++i, ++expDigits)
            norm += t[i];
        if (expDigits == 0)
            return false;
    }
    if (i != t.size())
        return false;
    double v = 0;
    const auto res = std::from_chars(norm.data(), norm.data() + norm.size(), v);
    // A result beyond double range, for example "1e400", comes back as an error code and is
    // refused as well.
    if (res.ec != std::errc() || res.ptr != norm.data() + norm.size() || !std::isfinite(v))
        return false;
    AValue = v;
    return true;
}

std::string FormatDecimalNumber(double AValue)
{
    char buf[64];
    // Up to 15 significant digits: 0.1 gives "0.1", 1e20 gives "1e+20".
    std::snprintf(buf, sizeof buf, "%.15g", AValue);
    std::string s(buf);
    // snprintf follows the C locale the toolkit may have changed; make the point the user's.
    const char sep = platform::UserDecimalSeparator();
    // %.15g output has no grouping, so the only '.' or ',' in it is the decimal point.
    for (char& c : s)
        if (c == '.' || c == ',')
            c = sep;
    return s;
}

bool ConvertGadgetWriteValue(TKorvoVarTyp ATyp, std::string_view AText, TVarValue& AValue)
{
    int64_t n = 0;
    switch (ATyp) {
    case TKorvoVarTyp::vtBit:
        // Only the low byte is tested: "256" is taken as 0, while "2" and "-1" (low byte 0xFF) are
        // refused.
        if (!ParseIntegerText(AText, n) || (n & 0xFF) > 1)
            return false;
        AValue = uint8_t(n & 0xFF);
        return true;
    case TKorvoVarTyp::vtWord:
        if (!ParseIntegerText(AText, n))
            return false;
        // No range check: the value wraps modulo 65536, so "65537" gives 1 and "-1" gives 65535.
        AValue = uint16_t(n & 0xFFFF);
        return true;
    case TKorvoVarTyp::vtInt:
        if (!ParseIntegerText(AText, n))
            return false;
        // Wraps the same way and then reads the 16 bits as signed: "40000" gives -25536.
        AValue = int16_t(uint16_t(n & 0xFFFF));
        return true;
    case TKorvoVarTyp::vtLong:
        // Every 32-bit value, the most negative one included.
        if (!ParseIntegerText(AText, n) || n < std::numeric_limits<int32_t>::min() ||
            n > std::numeric_limits<int32_t>::max())
            return false;
        AValue = int32_t(n);
        return true;
    case TKorvoVarTyp::vtReal: {
        double d;
        if (!ParseDecimalNumber(AText, d))
            return false;
        // Zero is a real value like any other; a non-zero number that single precision cannot
        // hold (too large, or so small it would turn into zero) is refused.
        if (d == 0.0) {
            AValue = float(0.0f);
            return true;
        }
        // The range is checked before converting to float, so a double that float cannot hold is
        // never converted.
        if (std::fabs(d) > 3.4e38)
            return false;
        const float f = float(d);
        // A tiny value turns into zero or a value too small for a float, for example 1e-50, and is
        // refused.
        if (std::fabs(double(f)) > 3.4e38 || std::fabs(double(f)) < 1.5e-45)
            return false;
        AValue = f;
        return true;
    }
    default:
        return false;
    }
}

bool ParseGadgetFullName(std::string_view AFullName, TGadgetRef& ARef)
{
    std::string s(AFullName);
    const size_t dot = s.find('.');
    // The NAD is the text between the leading C and the first dot: "C7.level" gives 7, and
    // "C.level" fails because that text is empty.
    if (s.empty() || dot == std::string::npos || (s[0] != 'C' && s[0] != 'c'))
        return false;
    TGadgetRef ref;
    if (!ParseInt32Exact(std::string_view(s).substr(1, dot - 1), ref.NAD))
        return false;

    // The first '=' ends the name even when what follows is not a number; "C7.x=abc" still yields
    // name "x", only without a write value.
    const size_t eq = s.find('=');
    if (eq != std::string::npos) {
        ref.WriteValue = s.substr(eq + 1);
        s.erase(eq);
        double unused;
        if (!ParseDecimalNumber(ref.WriteValue, unused))
            ref.WriteValue.clear();
        // An escaped "\=" ends the name like a plain "=".
        const size_t bs = s.find('\\');
        if (bs != std::string::npos && bs + 1 == eq)
            s.erase(bs, 1);
    }

    // The name is everything after the first dot, further dots included.
    std::string name = s.substr(s.find('.') + 1);
    ref.ArrayIndex = -1;
    const size_t lb = name.find('[');
    const size_t rb = lb == std::string::npos ? std::string::npos : name.find(']', lb + 1);
    int32_t index;
    // "level[3]" gives index 3 and name "level"; "level[-1]" or "level[]" stays the name unchanged
    // with index -1. Text after ']' is kept, so "a[2]b" becomes "ab".
    if (rb != std::string::npos && rb > lb + 1 &&
        ParseInt32Exact(std::string_view(name).substr(lb + 1, rb - lb - 1), index) && index >= 0) {
        ref.ArrayIndex = index;
        name.erase(lb, rb - lb + 1);
    }
    ref.Name = std::move(name);
    ARef = std::move(ref);
    return true;
}

// ---------------------------------------------------------------------------------------------
// TGadgetVar

TGadgetVar::TGadgetVar(const std::string& AFullName, const std::string& AName, int32_t aNAD, int32_t AArrayIndex,
                       const std::string& AWriteValue)
    : fName(AName), fFullName(AFullName), fArrayIndex(AArrayIndex), fNAD(aNAD), fReadReq(true),
      fWriteReq(!AWriteValue.empty()), fWriteValue(AWriteValue)
{
}

TGadgetVar::TGadgetVar(const std::string& AFullName)
{
    TGadgetRef ref;
    if (!ParseGadgetFullName(AFullName, ref))
        return;
    fFullName = AFullName;
    fName = ref.Name;
    fArrayIndex = ref.ArrayIndex;
    fNAD = ref.NAD;
    fWriteValue = ref.WriteValue;
    fReadReq = true;
    fWriteReq = !fWriteValue.empty();
}

bool TGadgetVar::SetKorvoVar(TKorvoVar* V)
{
    fKorvoVar = V;
    // The weak handle lets KorvoVar() return null once the variable's list frees it.
    fKorvoVarLife = V ? V->Lifetime() : std::weak_ptr<const void>();
    if (!V)
        return false;
    // The array index goes to the variable before the write value is applied.
    if (IsArray())
        V->SetArrayIndex(fArrayIndex);
    TVarValue value;
    // False without a write request, when the text does not convert for the type, or when SetValue
    // refuses the value; in all these cases the variable's value stays as it was.
    return fWriteReq && ConvertGadgetWriteValue(V->Typ(), fWriteValue, value) && V->SetValue(value);
}

// ---------------------------------------------------------------------------------------------
// TGadgetVarList

TGadgetVarList::~TGadgetVarList() { Clear(); }

int TGadgetVarList::Add(TGadgetVar* AItem)
{
    if (!AItem)
        return -1;
    // Duplicates are not checked; the same item added twice would be deleted twice by an owning
    // list.
    FItems.push_back(AItem);
    return int(FItems.size()) - 1;
}

int TGadgetVarList::IndexOf(const TGadgetVar* AItem) const
{
    auto it = std::find(FItems.begin(), FItems.end(), AItem);
    return it == FItems.end() ? -1 : int(it - FItems.begin());
}

// Never frees the item, even in an owning list; the caller becomes responsible for it.
int TGadgetVarList::Remove(TGadgetVar* AItem)
{
    const int i = IndexOf(AItem);
    if (i >= 0)
        FItems.erase(FItems.begin() + i);
    return i;
}

void TGadgetVarList::Clear()
{
    while (!FItems.empty()) {
        if (fOwnsItems)
            delete FItems.back();
        FItems.pop_back();
    }
}

void TGadgetVarList::ClearKorvoVarReferences()
{
    for (TGadgetVar* g : FItems)
        g->ClearKorvoVar();
}

void TGadgetVarList::ClearKorvoVarReferencesByNAD(int32_t ANad)
{
    // SetKorvoVar(nullptr) also resets the lifetime handle and applies nothing.
    for (TGadgetVar* g : FItems)
        if (g->NAD() == ANad)
            g->SetKorvoVar(nullptr);
}

TGadgetVar* TGadgetVarList::GetByIndex(int AIndex) const
{
    if (AIndex < 0 || AIndex >= Count())
        return nullptr;
    return FItems[size_t(AIndex)];
}

TGadgetVar* TGadgetVarList::GetByFullName(const std::string& AName) const
{
    for (TGadgetVar* g : FItems)
        if (g->FullName() == AName)
            return g;
    return nullptr;
}

bool TGadgetVarList::AllTagsOk() const
{
    return std::all_of(FItems.begin(), FItems.end(), [](const TGadgetVar* g) { return g->KorvoVar() != nullptr; });
}

bool TGadgetVarList::ReadValueInt(int AIndex, int32_t& AValue) const
{
    const TGadgetVar* g = GetByIndex(AIndex);
    if (!g || !g->KorvoVar())
        return false;
    AValue = g->KorvoVar()->ValueInt();
    return true;
}

bool TGadgetVarList::ReadValueFloat(int AIndex, double& AValue) const
{
    const TGadgetVar* g = GetByIndex(AIndex);
    if (!g || !g->KorvoVar())
        return false;
    AValue = g->KorvoVar()->ValueFloat();
    return true;
}

bool TGadgetVarList::ReadNum(const TGadgetVar* G, double& AValue)
{
    if (!G || !G->KorvoVar())
        return false;
    const TKorvoVar* v = G->KorvoVar();
    AValue = v->Typ() == TKorvoVarTyp::vtReal ? v->ValueFloat() : double(v->ValueInt());
    return true;
}

bool TGadgetVarList::ReadNumValue(int AIndex, double& AValue) const { return ReadNum(GetByIndex(AIndex), AValue); }

bool TGadgetVarList::ReadNumValue(const std::string& AVariable, double& AValue) const
{
    return ReadNum(GetByFullName(AVariable), AValue);
}

bool TGadgetVarList::WriteNum(TGadgetVar* G, double AValue)
{
    TKorvoVar* v = G ? G->KorvoVar() : nullptr;
    if (!v)
        return false;
    // The value as the variable's type takes it (an integer type rounds to the nearest integer,
    // halves to even). Its text becomes the write value the read cycle converts and writes, so it
    // must be one the type accepts there: otherwise the write would be dropped later, unseen.
    std::string text;
    // A real is formatted with the user's separator, which ParseDecimalNumber accepts again. For
    // an integer type, 2.5 becomes 2 and then the text "2".
    if (v->Typ() == TKorvoVarTyp::vtReal) {
        text = FormatDecimalNumber(AValue);
    } else {
        int32_t n;
        if (!DoubleToInt32(AValue, n))
            return false;
        text = std::to_string(n);
    }
    TVarValue value;
    // The same conversion the read cycle runs is tried here first; for example a bit variable
    // given 3 is refused now rather than dropped later.
    if (!ConvertGadgetWriteValue(v->Typ(), text, value) || !v->ValueForPLC(value))
        return false;
    G->SetWriteValue(text);
    G->SetWriteReq(true);
    return true;
}

bool TGadgetVarList::WriteNumValue(int AIndex, double AValue) { return WriteNum(GetByIndex(AIndex), AValue); }

bool TGadgetVarList::WriteNumValue(const std::string& AVariable, double AValue)
{
    return WriteNum(GetByFullName(AVariable), AValue);
}

// ---------------------------------------------------------------------------------------------
// Read cycle

bool CollectGadgetRequests(int32_t NAD, const TGadgetVarList& Gadgets, TGadgetVarList& ReadList,
                           TGadgetVarList& WriteList)
{
    // An owning list would delete the caller's gadgets when it is cleared.
    if (ReadList.OwnsItems() || WriteList.OwnsItems())
        return false;
    ReadList.ClearWithoutFreeing();
    WriteList.ClearWithoutFreeing();
    for (int i = 0; i < Gadgets.Count(); ++i) {
        TGadgetVar* g = Gadgets.Items(i);
        if (g->NAD() != NAD)
            continue;
        // A gadget with both requests is put into both lists, in the order of Gadgets.
        if (g->ReadReq())
            ReadList.Add(g);
        if (g->WriteReq())
            WriteList.Add(g);
    }
    return ReadList.Count() > 0 || WriteList.Count() > 0;
}

namespace {
bool Matches(const TGadgetVar& G, const TKorvoVar& V, int32_t NAD)
{
    // A gadget without an index has ArrayIndex -1, so it matches an element-0 variable or one
    // whose own index is -1. Only global variables match.
    return G.NAD() == NAD && G.Name() == V.Name() && G.ArrayIndex() < V.ArrayCount() &&
           V.Scope() == TKorvoVarScope::vsGlobal &&
           (V.ArrayIndex() == G.ArrayIndex() || (!G.IsArray() && V.ArrayIndex() == 0));
}
} // namespace

void AssignKorvoVarsToGadgetVars(int32_t NAD, const TKorvoVarList& KorvoVars, TKorvoVarList& Selected,
                                 TGadgetVarList& Gadgets, bool WriteValuesOnly)
{
    Selected.Clear();
    // Clearing first makes sure that a gadget unmatched in this pass keeps no reference from an
    // earlier list.
    Gadgets.ClearKorvoVarReferences();
    for (int vi = 0; vi < KorvoVars.Count(); ++vi) {
        TKorvoVar* v = KorvoVars.Items(vi);
        // Every gadget is tested against each variable, so one variable matched by several gadgets
        // is copied into Selected once per gadget. A gadget matched by several variables keeps the
        // last one.
        for (int gi = 0; gi < Gadgets.Count(); ++gi) {
            TGadgetVar* g = Gadgets.Items(gi);
            if (!Matches(*g, *v, NAD))
                continue;
            // For a write, a variable whose write value was refused is left out: writing it would
            // send its last read value back and overwrite whatever the program has set since.
            if (!g->SetKorvoVar(v) && WriteValuesOnly)
                continue;
            // The copy is made after SetKorvoVar, so it carries the applied array index and write
            // value.
            auto copy = std::make_unique<TKorvoVar>();
            copy->Assign(v);
            Selected.Add(std::move(copy));
        }
    }
}

void CopyValuesToGadgetVars(int32_t NAD, const TKorvoVarList& Selected, TGadgetVarList& Gadgets)
{
    for (int si = 0; si < Selected.Count(); ++si) {
        const TKorvoVar* s = Selected.Items(si);
        for (int gi = 0; gi < Gadgets.Count(); ++gi) {
            TKorvoVar* v = Gadgets.Items(gi)->KorvoVar();
            // Each copy goes only to the first matching gadget variable; the break stops the
            // search for that copy.
            if (v && Gadgets.Items(gi)->NAD() == NAD && v->Name() == s->Name() && v->ArrayIndex() == s->ArrayIndex()) {
                v->SetValue(s->Value());
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Clock synchronisation

std::array<std::pair<std::string, std::string>, 7> RtcClockValues(int Year, int Month, int Day, int Hour, int Minute,
                                                                 int Second)
{
    char year[16];
    // The year is zero-padded to four digits: 987 gives "0987". The other fields have no leading
    // zeros.
    std::snprintf(year, sizeof year, "%04d", Year);
    return {{
        {"rtc_year", year},
        {"rtc_month", std::to_string(Month)},
        {"rtc_date", std::to_string(Day)},
        {"rtc_hour", std::to_string(Hour)},
        {"rtc_min", std::to_string(Minute)},
        {"rtc_sec", std::to_string(Second)},
        {"rtc_write_req", "1"},
    }};
}

std::unique_ptr<TGadgetVarList> BuildRtcGadgetVarList(int32_t NAD, int Year, int Month, int Day, int Hour, int Minute,
                                                      int Second)
{
    auto list = std::make_unique<TGadgetVarList>();
    for (const auto& [name, value] : RtcClockValues(Year, Month, Day, Hour, Minute, Second))
        list->Add(std::make_unique<TGadgetVar>(std::to_string(NAD) + "." + name, name, NAD, -1, value));
    return list;
}
