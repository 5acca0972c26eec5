// Gadget variables: named references to controller variables ("C7.level[3]=12.5") that carry a
// read request, a write request and the value to write as text; and the pure parts of a
// controller record's read cycle (matching gadgets to the variable list, copying values back,
// the clock values of a clock sync).
#pragma once

#include "vars/uKorvoVars.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A full reference text taken apart: C<NAD>.<name>[<index>]=<value>.
struct TGadgetRef {
    int32_t NAD = 0;
    std::string Name;
    int32_t ArrayIndex = -1;   // −1: no index given
    std::string WriteValue;    // empty when none was given or it is not a decimal number
};

// False when the text is not a reference (no ".", not starting with C, NAD not a decimal number).
bool ParseGadgetFullName(std::string_view AFullName, TGadgetRef& ARef);

// Converts a write value text for a variable of type ATyp. False for a text that does not convert,
// a value out of the type's accepted range, or a type that takes no write value.
bool ConvertGadgetWriteValue(TKorvoVarTyp ATyp, std::string_view AText, TVarValue& AValue);

// Number texts as the user writes them: optional sign, digits, one decimal point ('.' or the
// user's separator), optional exponent; blanks at both ends allowed. No grouping, no "inf"/"nan".
bool ParseDecimalNumber(std::string_view AText, double& AValue);
// Optional sign and decimal digits, blanks at both ends allowed, 64-bit range.
bool ParseIntegerText(std::string_view AText, int64_t& AValue);
// A number as decimal text in the user's number format (up to 15 significant digits).
std::string FormatDecimalNumber(double AValue);

class TGadgetVar {
public:
    TGadgetVar(const std::string& AFullName, const std::string& AName, int32_t aNAD, int32_t AArrayIndex,
               const std::string& AWriteValue);
    // Parses the full reference text; when it does not parse the object stays empty
    // (NAD 0, no name, array index 0, no requests).
    explicit TGadgetVar(const std::string& AFullName);

    const std::string& Name() const { return fName; }
    const std::string& FullName() const { return fFullName; }
    int32_t NAD() const { return fNAD; }
    int32_t ArrayIndex() const { return fArrayIndex; }
    void SetArrayIndex(int32_t v) { fArrayIndex = v; }
    bool ReadReq() const { return fReadReq; }
    void SetReadReq(bool v) { fReadReq = v; }
    bool WriteReq() const { return fWriteReq; }
    void SetWriteReq(bool v) { fWriteReq = v; }
    const std::string& WriteValue() const { return fWriteValue; }
    void SetWriteValue(const std::string& v) { fWriteValue = v; }
    bool IsArray() const { return fArrayIndex >= 0; }

    // The matched variable; none when there is none or it has been freed since (its list was
    // reloaded or cleared), so a gadget never reaches a freed variable.
    TKorvoVar* KorvoVar() const { return fKorvoVarLife.expired() ? nullptr : fKorvoVar; }
    // Stores the reference (not owned). A given variable takes the gadget's array index when the
    // gadget is an array reference, and, when a write is requested, the write value converted by
    // its type (a value that does not convert leaves it as it was). WriteReq is not changed.
    // True when a pending write value was applied.
    bool SetKorvoVar(TKorvoVar* V);
    // Forgets the reference without applying anything.
    void ClearKorvoVar()
    {
        fKorvoVar = nullptr;
        fKorvoVarLife.reset();
    }

private:
    std::string fName;
    std::string fFullName;
    int32_t fArrayIndex = 0;
    TKorvoVar* fKorvoVar = nullptr;
    std::weak_ptr<const void> fKorvoVarLife; // expires when fKorvoVar is freed
    int32_t fNAD = 0;
    bool fReadReq = false;
    bool fWriteReq = false;
    std::string fWriteValue;
};

// An ordered list of gadget variables. It owns its items unless made with AOwnsItems false (a
// controller record's read and write selections only borrow the caller's items).
class TGadgetVarList {
public:
    explicit TGadgetVarList(bool AOwnsItems = true) : fOwnsItems(AOwnsItems) {}
    ~TGadgetVarList();
    TGadgetVarList(const TGadgetVarList&) = delete;
    TGadgetVarList& operator=(const TGadgetVarList&) = delete;

    int32_t NAD() const { return fNAD; }
    void SetNAD(int32_t v) { fNAD = v; }
    bool OwnsItems() const { return fOwnsItems; }

    // Takes ownership (when the list owns its items); the index, or −1 for a null item.
    int Add(TGadgetVar* AItem);
    int Add(std::unique_ptr<TGadgetVar> AItem) { return Add(AItem.release()); }
    int Count() const { return int(FItems.size()); }
    TGadgetVar* Items(int AIndex) const { return GetByIndex(AIndex); }
    int IndexOf(const TGadgetVar* AItem) const;
    // Takes the item out without freeing it; its former index or −1.
    int Remove(TGadgetVar* AItem);
    // Frees the items (when owned), last first.
    void Clear();
    void ClearWithoutFreeing() { FItems.clear(); }

    void ClearKorvoVarReferences();
    void ClearKorvoVarReferencesByNAD(int32_t ANad);
    TGadgetVar* GetByIndex(int AIndex) const;
    TGadgetVar* GetByFullName(const std::string& AName) const;
    // True when every item has a matched variable (also for an empty list).
    bool AllTagsOk() const;

    bool ReadValueInt(int AIndex, int32_t& AValue) const;
    bool ReadValueFloat(int AIndex, double& AValue) const;
    // A real variable's ValueFloat, any other's ValueInt.
    bool ReadNumValue(int AIndex, double& AValue) const;
    bool ReadNumValue(const std::string& AVariable, double& AValue) const;
    // The item's variable gets the value for the controller as its type takes it (an integer type
    // rounds halves to even), the item that value as text and a write request. False (nothing
    // changed) without item or variable, or when the type refuses the value (beyond its range, a
    // bit other than 0 or 1 in its low byte, a type that takes no write).
    bool WriteNumValue(int AIndex, double AValue);
    bool WriteNumValue(const std::string& AVariable, double AValue);

private:
    static bool ReadNum(const TGadgetVar* G, double& AValue);
    static bool WriteNum(TGadgetVar* G, double AValue);

    std::vector<TGadgetVar*> FItems;
    int32_t fNAD = 0;
    bool fOwnsItems = true;
};

// ---- The pure parts of a controller record's read cycle ----

// Puts every item of Gadgets with the controller's NAD into ReadList when it has a read request
// and into WriteList when it has a write request (both lists are emptied without freeing first).
// Both lists must be borrowing ones (made with AOwnsItems false): an owning one is refused (false,
// nothing changed), since it would free the caller's items. True when either list got an item.
bool CollectGadgetRequests(int32_t NAD, const TGadgetVarList& Gadgets, TGadgetVarList& ReadList,
                           TGadgetVarList& WriteList);

// Matches the gadgets of this controller to its variables (name case-sensitive, array element
// by index, a gadget without index takes element 0), applying pending write values, and puts a
// copy of every matched variable into Selected (cleared first).
void AssignKorvoVarsToGadgetVars(int32_t NAD, const TKorvoVarList& KorvoVars, TKorvoVarList& Selected,
                                 TGadgetVarList& Gadgets, bool WriteValuesOnly = false);

// Hands the values of the copies in Selected back to the matched variables of the gadgets.
void CopyValuesToGadgetVars(int32_t NAD, const TKorvoVarList& Selected, TGadgetVarList& Gadgets);

// ---- Clock synchronisation ----

// The controller's clock variables and the texts a clock sync writes to them at the given
// local date and time: year (four digits), month, day of month, hour, minute, second, each
// without leading zeros, then "rtc_write_req" with "1".
std::array<std::pair<std::string, std::string>, 7> RtcClockValues(int Year, int Month, int Day, int Hour, int Minute,
                                                                 int Second);

// The gadget list a clock sync reads with: seven items "<NAD>.<name>", each a read and a write
// request without array index.
std::unique_ptr<TGadgetVarList> BuildRtcGadgetVarList(int32_t NAD, int Year, int Month, int Day, int Hour, int Minute,
                                                      int Second);
