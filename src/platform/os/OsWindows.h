// The Windows headers in the order Winsock 2 needs them; only the Windows side of the door
// includes this file.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0601
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601 // Windows 7: inet_pton, inet_ntop, SetConsoleCtrlHandler as used here
#endif

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

namespace os::win {

// UTF-16 from the system to the UTF-8 the program keeps its texts in.
std::string ToUtf8(const wchar_t* text, int length);

} // namespace os::win
