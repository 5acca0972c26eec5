// An allocation archive ("alc.zip", as read from the controller) into the two loaders: the list
// readers (exactly one entry) and a controller record's load (entry 0 appended).
#include "FuzzInput.h"
#include "vars/uKorvoVars.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    const TMemoryStream archive(std::vector<uint8_t>(Data, Data + Size));
    for (bool single : {false, true}) {
        try {
            std::string error;
            auto list = AlcVarListFromArchive(archive, -1, single, &error);
            FUZZ_CHECK(!list || (list->Count() > 0 && size_t(list->Count()) <= kMaxAlcVariables));
        } catch (const EAlcParseError&) {
        }
    }
    try {
        TKorvoVarList list;
        std::string error;
        LoadAlcArchive(list, archive, 5, &error);
        FUZZ_CHECK(size_t(list.Count()) <= kMaxAlcVariables);
    } catch (const EAlcParseError&) {
    }
    return 0;
}
