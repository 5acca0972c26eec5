// Reading and writing controller variables by address through a controller communicator, and
// reading the controller's variable list from its allocation file. These are operations of the
// communicator that need the variable model, so they live on this side of the link and take the
// communicator as their first argument.
#pragma once

#include "link/uCommunication.h"
#include "vars/uKorvoVars.h"

#include <memory>
#include <string>

// Reads the values of the list's variables (bits, words, ints, longs and reals; other types are
// not read) into their raw values, at most kReadVarsChunk variables per ReadRandom. False for no
// list or when a request fails (later chunks are not read then); true for an empty list.
bool ReadVars(TCommunicator& Comm, TKorvoVarList* VarList);

// Writes the raw values of every variable of the list (whatever its WriteReq), at most
// kWriteVarsChunk variables per WriteRandom, and clears WriteReq of the variables whose request
// succeeded. False for no list, an empty list, when a request fails (later chunks are not written
// then), or when a bit, word, int, long or real variable could not be sent (its address lies
// beyond the 16-bit data memory; its WriteReq stays). Other types are never transferred and keep
// their WriteReq.
bool WriteVars(TCommunicator& Comm, TKorvoVarList* VarList);

// Writes one value to one variable's address in the variable's own width and clears its WriteReq.
// False for no variable, a value an integer type cannot take, an address beyond the 16-bit data
// memory (nothing is sent then), or a failed WriteData.
bool WriteVar(TCommunicator& Comm, TKorvoVar* AVar, double Value);

// The controller's variables from its allocation file: one item per array element, or one item per
// variable line. Null when there is no allocation file, the archive is not usable, or it yields no
// variable; *error (when given) then tells an unpacking failure. A malformed allocation text
// raises EAlcParseError. The caller owns the list.
std::unique_ptr<TKorvoVarList> GetAlcVarList(TCommunicator& Comm, std::string* error = nullptr);
std::unique_ptr<TKorvoVarList> GetAlcVarListArraysAsSingleVar(TCommunicator& Comm, std::string* error = nullptr);
