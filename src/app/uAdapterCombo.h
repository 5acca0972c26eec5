// Fills the network adapter combo box of the settings window from the adapter list. It lives here,
// beside the windows, so that the core and korvombx need no widget library.
#pragma once

#include "link/uEthernetUtils.h"

class QComboBox;

// Appends one item per adapter, "description (address)", in list order; items already in the box stay.
void WriteAdaptersToCombo(const TEthernetAdapterInfoList& List, QComboBox* AComboBox);
