#include "vars/uCommunicationVars.h"

#include <algorithm>
#include <vector>

bool ReadVars(TCommunicator& Comm, TKorvoVarList* VarList)
{
    if (!VarList)
        return false;
    for (const TRandomAccessBatch& batch : BuildRandomAccessBatches(*VarList, kReadVarsChunk)) {
        if (batch.Empty())
            continue; // a chunk of timers and counters only: nothing to ask for
        // The answer decoder fills a buffer of this size however short the answer is.
        std::vector<uint8_t> data(std::max<size_t>(batch.DataSize(), obus::AnswerBufferSize), 0);
        if (!Comm.ReadRandom(batch.VarCount1, batch.VarCount2, batch.VarCount4, batch.Addresses, data.data()))
            return false;
        data.resize(batch.DataSize());
        if (!UnpackReadRandomAnswer(batch, data))
            return false;
    }
    return true;
}

bool WriteVars(TCommunicator& Comm, TKorvoVarList* VarList)
{
    if (!VarList || VarList->Count() == 0)
        return false;
    bool all = true;
    for (const TRandomAccessBatch& batch : BuildRandomAccessBatches(*VarList, kWriteVarsChunk)) {
        if (!batch.Empty()) {
            const std::vector<uint8_t> values = PackWriteRandomValues(batch);
            if (!Comm.WriteRandom(batch.VarCount1, batch.VarCount2, batch.VarCount4, batch.Addresses, values.data()))
                return false;
        }
        // Only what went out is written. A variable of a transferred type that was left out (its
        // address lies beyond the data memory) keeps its request, and the batch says so.
        for (TKorvoVar* v : batch.Vars)
            v->SetWriteReq(false);
        for (const TKorvoVar* v : batch.Chunk)
            if (RandomAccessWidth(v->Typ()) > 0 && std::find(batch.Vars.begin(), batch.Vars.end(), v) == batch.Vars.end())
                all = false;
    }
    return all;
}

bool WriteVar(TCommunicator& Comm, TKorvoVar* AVar, double Value)
{
    if (!AVar)
        return false;
    std::vector<uint8_t> bytes;
    uint16_t address = 0;
    if (!WriteVarBytes(*AVar, Value, bytes) || !RandomAccessAddress(*AVar, address))
        return false;
    const bool ok = Comm.WriteData(address, static_cast<uint16_t>(bytes.size()), bytes.data());
    AVar->SetWriteReq(false);
    return ok;
}

namespace {
TReadAlcFunc ReadAlcOf(TCommunicator& Comm)
{
    return [&Comm](TMemoryStream& AlcStream) {
        std::unique_ptr<TMemoryStream> stream;
        if (!Comm.ReadAlc(stream) || !stream)
            return false;
        AlcStream = std::move(*stream);
        return true;
    };
}
} // namespace

std::unique_ptr<TKorvoVarList> GetAlcVarList(TCommunicator& Comm, std::string* error)
{
    return GetAlcVarList(ReadAlcOf(Comm), Comm.KorvoNAD(), error);
}

std::unique_ptr<TKorvoVarList> GetAlcVarListArraysAsSingleVar(TCommunicator& Comm, std::string* error)
{
    return GetAlcVarListArraysAsSingleVar(ReadAlcOf(Comm), Comm.KorvoNAD(), error);
}
