// What the desktop program keeps of its main window between runs (placement and the module table's
// column widths), and the loading of every stored setting when the main window is made.
#pragma once

#include <QSize>

#include <string>

class QHeaderView;
class QWidget;
class TSettingsStore;
class TWorkflowSession;

// The main window always opens with this outer size at its stored position.
inline constexpr QSize MainWindowOuterSize(957, 641);
// The module table's widths are stored as this prefix followed by the column index.
inline constexpr const char* ModuleColumnPrefix = "vstMBXDevices";

// Reads the stored settings and puts them into effect: the main window's position (with the fixed
// outer size) and maximised state, the adapter, the debug logs, the direct connection, the password
// (into Password and the communicator's hash), the time-outs and retries, then the column widths.
// Without any stored settings nothing changes. A value of the wrong type stops the loading there; the
// values after it keep what they had. Returns the message for the user ("Invalid data type for
// '<name>'", or that a stored password cannot be opened), empty when all went well.
std::string LoadSettings(QWidget& MainWindow, QHeaderView& ModuleHeader, TWorkflowSession& Session,
                         std::string& Password);

// Writes the main window's restored rectangle ("Top", "Left", "Width", "Height"), "Maximized" (1 or 0)
// and the column widths.
void SaveWindowSettings(const QWidget& MainWindow, const QHeaderView& ModuleHeader);

// For each column i of the header: when Prefix + i is stored, the column takes that width (within the
// header's minimum and maximum section sizes). A stored value of the wrong type raises
// ERegistryException.
void ReadColumnWidths(const TSettingsStore& Store, QHeaderView& Header, const std::string& Prefix);
// Each column's current width as Prefix + i.
void WriteColumnWidths(TSettingsStore& Store, const QHeaderView& Header, const std::string& Prefix);
