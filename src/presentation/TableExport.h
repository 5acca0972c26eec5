// The module table as both front ends export it (as delimited text, platform/DelimitedText.h).
#pragma once

#include "platform/DelimitedText.h"

class TWorkflowSession;

// The module table as shown, header line first: "No.", "NAD", "Serial", "Type", "Firmware",
// "Transfer date", "New NAD", "Status", one line per row in table order. The New NAD column holds
// the number only (not the editor's prompt).
TTextRows ModuleTableRows(const TWorkflowSession& Session);
