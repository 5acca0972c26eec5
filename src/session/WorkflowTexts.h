// The texts the user sees, exactly as both front ends show them.
#pragma once

namespace wftext {
inline constexpr const char* ErrorConnecting = "Error connecting to Korvo.";
inline constexpr const char* DuplicatingNADs = "Duplicating NADs, write cancelled!";
inline constexpr const char* OldFirmwareWarning =
    "You are programming MBX module with firmware version not compatible with bootloader!\r\n"
    "This may damage the module permanently.\n\rDo you want to continue?";
inline constexpr const char* CardIdWarning =
    "You are programming MBX module with different card id!\r\n"
    "This may damage the module permanently.\n\rDo you want to continue?";
inline constexpr const char* SplitHint =
    "Split MBX modules with duplicating NADs\r\n"
    "(works with new modules only, on older modules it will just set NAD to zero)";
inline constexpr const char* EnterNewNAD = "Enter new NAD";
inline constexpr const char* FolderPromptFirmware = "Select folder to save firmware file(s):";
inline constexpr const char* FolderPromptConfiguration = "Select folder to save configuration file(s):";
// The question when the window is closed while modules are being written or read.
inline constexpr const char* StopAndQuit =
    "A transfer is running. Modules being written now stay in their boot loader. Stop and quit?";
// Why a row that several modules answer under is never written or read.
inline constexpr const char* SplitFirst = "several modules share this NAD: split them first";
// The reason of a row that a run was to work on and did not reach; it keeps its former status.
inline constexpr const char* NotReached = "not reached";
inline constexpr const char* BusFlooded =
    "More than 1024 MBX modules announce themselves: the module bus is flooded. "
    "Only the first 1024 are listed.";
} // namespace wftext

