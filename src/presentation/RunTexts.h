// How the last send or read run ended, for one box in the window and the end of korvombx's
// output.
#pragma once

#include <string>

class TWorkflowSession;

// Each module that did not end "ok" with its status, its reason and what is left to do, and after a
// read run the files written and their folder. Empty when a send ended well, or when no run has
// been made since the table was built.
std::string RunSummary(const TWorkflowSession& Session);
