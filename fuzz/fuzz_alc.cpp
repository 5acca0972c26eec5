// An ALC text into the variable list, for every controller or one controller's section, with
// arrays expanded or not. A malformed line stops the loading with the parse error; nothing else
// escapes, the list never passes its cap, and the text walked line by line gives what its lines
// give.
#include "FuzzInput.h"
#include "vars/uKorvoVars.h"

namespace {

// Names of the list in order, or the parse error's text.
std::string Load(const std::string& Text, int NAD, bool Single, bool ByLines, TAlcTextLoad* Load = nullptr)
{
    TKorvoVarList list;
    std::string names;
    try {
        if (ByLines)
            list.LoadFromStr(SplitAlcLines(Text), NAD, Single);
        else if (Load)
            *Load = list.LoadFromText(Text, NAD, Single);
        else
            list.LoadFromText(Text, NAD, Single);
    } catch (const EAlcParseError& e) {
        names = std::string("error: ") + e.what() + "|";
    }
    FUZZ_CHECK(size_t(list.Count()) <= kMaxAlcVariables);
    for (int i = 0; i < list.Count(); ++i)
        names += list.Items(i)->Name() + "," + std::to_string(list.Items(i)->RealAddress()) + ";";
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    TFuzzInput in(Data, Size);
    const uint8_t flags = in.Byte();
    const std::string text = in.RestText();
    const int nad = (flags & 1) ? 5 : -1;
    const bool single = (flags & 2) != 0;
    TAlcTextLoad load;
    const std::string byText = Load(text, nad, single, false, &load);
    FUZZ_CHECK(load.ContentLines <= load.Lines);
    // Holding the lines is cheap for a fuzzer's small inputs; it must come to the same list.
    if (text.size() < 4096)
        FUZZ_CHECK(Load(text, nad, single, true) == byText);
    return 0;
}
