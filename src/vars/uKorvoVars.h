// The controller's variables: the allocation archive "alc.zip", the ALC text inside it, the
// variable model with its value conversions, and the pure parts of reading and writing many
// variables at once by address (grouping, packing, unpacking).
#pragma once

#include "platform/TMemoryStream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct zip;

enum class TKorvoVarVisibility { vvSystem = 0, vvUser = 1, vvHidden = 2 };
enum class TKorvoVarAccessType { vaReadWrite = 0, vaReadOnly = 1 };
enum class TKorvoVarScope { vsNone = 0, vsGlobal = 1, vsLocal = 2, vsReg = 3 };
enum class TKorvoVarTyp {
    vtNone = 0,
    vtBit = 1,
    vtWord = 2,
    vtInt = 3,
    vtLong = 4,
    vtReal = 5,
    vtTimer = 6,
    vtCounter = 7,
    vtConst = 8,
    vtVoid = 9,
    vtTimerBit = 10,
    vtTimerLong = 11,
    vtCounterBit = 12,
    vtCounterInt = 13
};

// A set of one of the small enumerations above.
template <typename E>
class TEnumSet {
public:
    constexpr TEnumSet() = default;
    constexpr TEnumSet(std::initializer_list<E> items)
    {
        for (E e : items)
            Include(e);
    }
    constexpr bool Contains(E e) const { return (fBits & Bit(e)) != 0; }
    constexpr void Include(E e) { fBits |= Bit(e); }
    constexpr void Exclude(E e) { fBits &= ~Bit(e); }
    constexpr bool Empty() const { return fBits == 0; }

private:
    static constexpr uint32_t Bit(E e) { return uint32_t(1) << static_cast<unsigned>(e); }
    uint32_t fBits = 0;
};

using TKorvoVarVisibilitySet = TEnumSet<TKorvoVarVisibility>;
using TKorvoVarAccessTypeSet = TEnumSet<TKorvoVarAccessType>;

// A variable's value in engineering form: exactly one of these numeric kinds.
using TVarValue = std::variant<uint8_t, uint16_t, int16_t, int32_t, float>;

double VarValueToDouble(const TVarValue& v);
// The integer value: integers as they are, a float rounded to the nearest integer (halves to
// even). False for a float that is not finite or does not fit 32 bits.
bool VarValueToInt32(const TVarValue& v, int32_t& n);
bool DoubleToInt32(double v, int32_t& n);

// A malformed variable line of an ALC text.
class EAlcParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TKorvoVar {
public:
    TKorvoVar();
    TKorvoVar(const std::string& AName, int32_t AAddr, int32_t ASize, int32_t AArray, int32_t AArrayIndex,
              int32_t AOffset, TKorvoVarScope AScope, TKorvoVarTyp ATyp, TKorvoVarVisibility AVisibility,
              TKorvoVarAccessType AAccessType, const std::string& ADescription, TVarValue AValue);

    // Copies every field; the value through AVar's Value(). A null AVar changes nothing.
    void Assign(const TKorvoVar* AVar);

    int32_t Address() const { return fAddress; }
    int32_t Size() const { return fSize; }
    int32_t ArrayCount() const { return fArrayCount; }
    int32_t Offset() const { return fOffset; }
    TKorvoVarScope Scope() const { return fScope; }
    TKorvoVarTyp Typ() const { return fTyp; }
    TKorvoVarVisibility Visibility() const { return fVisibility; }
    TKorvoVarAccessType AccessType() const { return fAccessType; }
    const std::string& Name() const { return *fName; }
    const std::string& Description() const { return *fDescription; }

    int32_t ArrayIndex() const { return fArrayIndex; }
    void SetArrayIndex(int32_t v) { fArrayIndex = v; }
    bool WriteReq() const { return fWriteReq; }
    void SetWriteReq(bool v) { fWriteReq = v; }
    bool DiscardNextRead() const { return fDiscardNextRead; }
    void SetDiscardNextRead(bool v) { fDiscardNextRead = v; }

    // Value in engineering form, computed from the raw word by type.
    TVarValue Value() const;
    // Sets the value and the raw word. False (nothing changed) when an integer type is given a
    // value that is not finite or does not fit 32 bits.
    bool SetValue(const TVarValue& v);
    bool SetValue(double v);
    bool SetValue(int64_t v);
    bool SetValue(int v) { return SetValue(int64_t(v)); }

    // The raw word as the controller stores it, computed from the engineering value by type.
    int32_t KorvoValue() const;
    void SetKorvoValue(int32_t n);

    double ValueFloat() const { return VarValueToDouble(Value()); }
    int32_t ValueInt() const { return KorvoValue(); }
    bool IsArray() const { return fArrayCount > 1; }
    // Address + Offset, plus ArrayIndex * Size for an array element (32-bit wrap-around).
    int32_t RealAddress() const;

    // Value := AValue, then WriteReq and DiscardNextRead are set. False when the value does not
    // convert (nothing changed).
    bool ValueForPLC(double AValue);
    bool ValueForPLC(const TVarValue& AValue);

    // A token that lives exactly as long as this variable. Whoever borrows the variable (a gadget
    // variable) holds the token weakly and so sees when the variable has been freed, instead of
    // reading freed memory.
    std::weak_ptr<const void> Lifetime() const;

private:
    // Made on first demand; never copied, since a copy is another variable with a life of its own.
    struct TLife {
        mutable std::shared_ptr<const int> Token;
        TLife() = default;
        TLife(const TLife&) {}
        TLife& operator=(const TLife&) { return *this; }
    };

    friend class TKorvoVarList;
    void SetValueReduced(int32_t n);

    int32_t fAddress = 0;
    int32_t fSize = 0;
    int32_t fArrayCount = 0;
    int32_t fOffset = 0;
    TKorvoVarScope fScope = TKorvoVarScope::vsNone;
    TKorvoVarTyp fTyp = TKorvoVarTyp::vtNone;
    TKorvoVarVisibility fVisibility = TKorvoVarVisibility::vvSystem;
    TKorvoVarAccessType fAccessType = TKorvoVarAccessType::vaReadWrite;
    // The elements of one array line share their texts, so a long description is held once.
    std::shared_ptr<const std::string> fName;
    std::shared_ptr<const std::string> fDescription;
    TVarValue fValue = uint8_t(0);
    int32_t fArrayIndex = 0;
    int32_t fKorvoValue = 0;
    bool fWriteReq = false;
    bool fDiscardNextRead = false;
    TLife fLife;
};

// Most items one list takes from ALC text: far more than a controller with 64 KiB of data memory
// can hold, small enough that a hostile array count cannot exhaust memory.
inline constexpr size_t kMaxAlcVariables = 262144;
// Largest ALC text (and largest unpacked archive entry) accepted.
inline constexpr size_t kMaxAlcTextBytes = 16u * 1024u * 1024u;

// What loading an ALC text met: its lines, and how many of them had content and went to the
// line parser (empty lines are counted, never held).
struct TAlcTextLoad {
    size_t Lines = 0;
    size_t ContentLines = 0;
};

// An ordered list that owns its variables.
class TKorvoVarList {
public:
    TKorvoVarList() = default;
    ~TKorvoVarList();
    TKorvoVarList(const TKorvoVarList&) = delete;
    TKorvoVarList& operator=(const TKorvoVarList&) = delete;

    // Takes ownership; returns the index, or −1 for a null item.
    int Add(TKorvoVar* AItem);
    int Add(std::unique_ptr<TKorvoVar> AItem) { return Add(AItem.release()); }
    int Count() const { return int(fItems.size()); }
    // Null outside 0..Count − 1.
    TKorvoVar* Items(int AIndex) const;
    int IndexOf(const TKorvoVar* AItem) const;
    // Takes the item out without freeing it (the caller owns it now); its former index or −1.
    int Remove(TKorvoVar* AItem);
    // Frees the items, last first.
    void Clear();

    TKorvoVar* FindByName(const std::string& AName) const;
    // Names of all items in order; empty for an empty list.
    std::vector<std::string> Strings() const;
    std::vector<std::string> GetVarNames(TKorvoVarVisibilitySet AVisibility, TKorvoVarAccessTypeSet AAccessType) const;

    // Read the whole file (at most kMaxAlcTextBytes) or the whole stream as lines and load them
    // with ArraysAsSingleVar false. False when the file cannot be read or is too large. Parse
    // errors raise EAlcParseError.
    bool LoadFromFile(const std::string& FName, int KorvoNAD);
    void LoadFromStream(const TMemoryStream& AlcStream, int KorvoNAD);
    // Appends the variables of the lines; does not clear the list first. A malformed line raises
    // EAlcParseError("Error parsing ALC data on line N") with its 0-based index; the variables
    // before it stay.
    void LoadFromStr(const std::vector<std::string>& AlcStr, int KorvoNAD, bool ArraysAsSingleVar);
    // The same for a whole text, walked line by line (lines as SplitAlcLines makes them) without
    // holding them: the work follows the text's size, however many lines it has.
    TAlcTextLoad LoadFromText(std::string_view Text, int KorvoNAD, bool ArraysAsSingleVar);
    // Parses one line and appends its variables. False for a malformed line, or one whose array
    // would take the list beyond kMaxAlcVariables.
    bool ParseAlcLine(std::string_view Line, bool ArraysAsSingleVar);

private:
    std::vector<TKorvoVar*> fItems;
};

// Splits 8-bit text into lines at CR LF, LF or CR; a final line end adds no empty line, a
// leading UTF-8 byte order mark is dropped. Bytes are kept as they are.
std::vector<std::string> SplitAlcLines(std::string_view text);
// The same lines handed one by one to Line with their 0-based index; Line returns false to stop.
void ForEachAlcLine(std::string_view text, const std::function<bool(size_t Index, std::string_view Line)>& Line);

// The allocation archive: a ZIP archive held in memory.
class TAlcArchive {
public:
    TAlcArchive() = default;
    ~TAlcArchive();
    TAlcArchive(const TAlcArchive&) = delete;
    TAlcArchive& operator=(const TAlcArchive&) = delete;

    // Opens a copy of the bytes as a ZIP archive. False when they are not one.
    bool Open(const uint8_t* data, size_t size);
    bool Open(const TMemoryStream& stream) { return Open(stream.Memory(), stream.Size()); }
    bool IsOpen() const { return fZip != nullptr; }
    int64_t EntryCount() const;
    // Inflates entry AIndex to its stated size and checks its CRC-32. On failure Contents is
    // empty and LastError() says why: "Index out of range.", "CRC Error in "name"." (also for
    // data that is cut short or corrupt), or an entry larger than kMaxAlcTextBytes.
    bool Unpack(int64_t AIndex, std::string& Contents);
    const std::string& LastError() const { return fError; }

private:
    void Close();
    std::vector<uint8_t> fBytes;
    ::zip* fZip = nullptr;
    std::string fError;
};

uint32_t Crc32(const uint8_t* data, size_t size);

// Steps 2..5 of reading the controller's variable list from archive bytes: exactly one entry,
// unpacked and parsed. Null when the archive is not usable or yields no variable; *error (when
// given) then tells an unpacking failure. A parse error raises EAlcParseError.
std::unique_ptr<TKorvoVarList> AlcVarListFromArchive(const TMemoryStream& Archive, int KorvoNAD,
                                                     bool ArraysAsSingleVar, std::string* error = nullptr);

// The read of the allocation file itself (the communicator's ReadAlc).
using TReadAlcFunc = std::function<bool(TMemoryStream& AlcStream)>;
// The controller's variables, one item per array element / one item per variable line.
std::unique_ptr<TKorvoVarList> GetAlcVarList(const TReadAlcFunc& ReadAlc, int KorvoNAD, std::string* error = nullptr);
std::unique_ptr<TKorvoVarList> GetAlcVarListArraysAsSingleVar(const TReadAlcFunc& ReadAlc, int KorvoNAD,
                                                              std::string* error = nullptr);

// A controller record's load of its allocation file from archive bytes: at least one entry;
// entry 0 unpacked and appended to List with ArraysAsSingleVar false. False when there is no
// entry or it fails to unpack. A parse error raises EAlcParseError.
bool LoadAlcArchive(TKorvoVarList& List, const TMemoryStream& Archive, int KorvoNAD, std::string* error = nullptr);

// ---- Reading and writing many variables by address ----

// At most this many variables go into one ReadRandom / one WriteRandom.
inline constexpr size_t kReadVarsChunk = 200;
inline constexpr size_t kWriteVarsChunk = 100;

// Bytes a variable of this type takes in a random access: 1 for bits, 2 for words and ints,
// 4 for longs and reals, 0 for the types that are not transferred.
int RandomAccessWidth(TKorvoVarTyp ATyp);
// The variable's 16-bit data-memory address for the random-access and data commands. False when
// its RealAddress lies outside 0..0xFFFF: such a variable is never sent, rather than reaching a
// different address cut to 16 bits.
bool RandomAccessAddress(const TKorvoVar& AVar, uint16_t& Address);

// One ReadRandom / WriteRandom request made from one chunk of a list.
struct TRandomAccessBatch {
    int VarCount1 = 0;
    int VarCount2 = 0;
    int VarCount4 = 0;
    std::vector<uint16_t> Addresses;   // all 1-byte, then all 2-byte, then all 4-byte variables
    std::vector<TKorvoVar*> Vars;      // the variable of each address, same order
    std::vector<TKorvoVar*> Chunk;     // every variable of the chunk in list order
    size_t DataSize() const { return size_t(VarCount1) + 2u * size_t(VarCount2) + 4u * size_t(VarCount4); }
    bool Empty() const { return Vars.empty(); }
};

// The list in chunks of at most ChunkSize variables (list order; no empty chunk), each grouped
// 1-byte, 2-byte, 4-byte with list order kept inside each group. Variables not transferred stay
// in Chunk only.
std::vector<TRandomAccessBatch> BuildRandomAccessBatches(const TKorvoVarList& List, size_t ChunkSize);
// The values of a batch for WriteRandom: low byte, low 16 bits, 32 bits of each KorvoValue,
// little-endian, packed in the order of the addresses.
std::vector<uint8_t> PackWriteRandomValues(const TRandomAccessBatch& Batch);
// Hands a ReadRandom answer to the batch's variables as KorvoValue (bytes and 16-bit values
// unsigned, 32-bit values as they are). False, with nothing changed, when Data is too short.
bool UnpackReadRandomAnswer(const TRandomAccessBatch& Batch, const std::vector<uint8_t>& Data);
// The bytes WriteVar sends for one value of AVar's type (1, 2 or 4 bytes little-endian; none for
// the other types). False when Value does not convert to the 32-bit integer an integer type needs.
bool WriteVarBytes(const TKorvoVar& AVar, double Value, std::vector<uint8_t>& Bytes);
