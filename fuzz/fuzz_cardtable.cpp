// A card description file ("Card id index.txt") into the card table: any bytes, in any of the
// encodings its byte-order mark selects. The table holds each id once and finds every id it holds.
#include "FuzzInput.h"
#include "modules/uMBXHelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    if (Size > MaxCardDescriptionFileSize)
        return 0;
    TMBXCardDescriptions table;
    table.Add(12345, {"stale", "entry"});
    LoadCardDescriptionsFromBytes(std::vector<uint8_t>(Data, Data + Size), table);
    FUZZ_CHECK(size_t(table.Count()) == table.Items().size());
    for (const auto& [id, desc] : table.Items()) {
        const TMBXCardDesc* found = table.Find(id);
        FUZZ_CHECK(found == &desc);
    }
    // A second load of the same bytes gives the same table.
    TMBXCardDescriptions again;
    LoadCardDescriptionsFromBytes(std::vector<uint8_t>(Data, Data + Size), again);
    FUZZ_CHECK(again.Items() == table.Items());
    return 0;
}
