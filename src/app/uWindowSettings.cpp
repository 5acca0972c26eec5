#include "uWindowSettings.h"

#include "session/SettingsApply.h"
#include "operations/Operations.h"
#include "session/WorkflowSession.h"
#include "stores/SettingsStore.h"

#include <QHeaderView>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace {

// The frame the window was designed with (941 x 602 client inside 957 x 641), assumed while the
// window is not shown and its real frame is not known yet.
constexpr QSize DesignedFrameExtra(16, 39);

// How the loading of the communication values reports a value of the wrong type.
constexpr const char* InvalidDataTypePrefix = "Invalid data type for '";

QMargins FrameMargins(const QWidget& Window)
{
    const QRect outer = Window.frameGeometry();
    const QRect inner = Window.geometry();
    if (!Window.windowHandle()) // never shown: the window manager has not told us its frame yet
        return QMargins(DesignedFrameExtra.width() / 2, DesignedFrameExtra.height() - DesignedFrameExtra.width() / 2,
                        DesignedFrameExtra.width() / 2, DesignedFrameExtra.width() / 2);
    return QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                    outer.bottom() - inner.bottom());
}

// Outer position and outer size, as the window manager counts them.
void SetOuterBounds(QWidget& Window, int Left, int Top, QSize Outer)
{
    const QMargins m = FrameMargins(Window);
    Window.resize(Outer.width() - m.left() - m.right(), Outer.height() - m.top() - m.bottom());
    Window.move(Left, Top); // a top-level window's position is its frame's
}

// The outer rectangle the window has, or would have when restored from maximised or minimised.
QRect RestoredOuterRect(const QWidget& Window)
{
    if (!Window.isMaximized() && !Window.isMinimized() && !Window.isFullScreen())
        return Window.frameGeometry();
    QRect normal = Window.normalGeometry();
    if (normal.isEmpty())
        normal = Window.geometry();
    return normal.marginsAdded(FrameMargins(Window));
}

void LoadPlacement(const TSettingsStore& Store, QWidget& Window)
{
    const QPoint current = Window.pos();
    const int top = Store.ValueExists("Top") ? Store.ReadInteger("Top") : current.y();
    const int left = Store.ValueExists("Left") ? Store.ReadInteger("Left") : current.x();
    SetOuterBounds(Window, left, top, MainWindowOuterSize);
    if (Store.ValueExists("Maximized") && Store.ReadInteger("Maximized") == 1)
        Window.setWindowState(Window.windowState() | Qt::WindowMaximized);
}

} // namespace

void ReadColumnWidths(const TSettingsStore& Store, QHeaderView& Header, const std::string& Prefix)
{
    for (int i = 0; i < Header.count(); ++i) {
        const std::string name = Prefix + std::to_string(i);
        if (!Store.ValueExists(name))
            continue;
        const int width = std::clamp(int(Store.ReadInteger(name)), Header.minimumSectionSize(),
                                     std::max(Header.minimumSectionSize(), Header.maximumSectionSize()));
        Header.resizeSection(i, width);
    }
}

void WriteColumnWidths(TSettingsStore& Store, const QHeaderView& Header, const std::string& Prefix)
{
    for (int i = 0; i < Header.count(); ++i)
        Store.WriteInteger(Prefix + std::to_string(i), Header.sectionSize(i));
}

std::string LoadSettings(QWidget& MainWindow, QHeaderView& ModuleHeader, TWorkflowSession& Session,
                         std::string& Password)
{
    const TSettingsStore store;
    if (!store.KeyExists())
        return {};
    try {
        LoadPlacement(store, MainWindow);
    } catch (const ERegistryException& e) {
        return e.what();
    }
    TStoredSettings settings = CurrentSettings(Session, Password);
    std::string error;
    const bool complete = store.LoadCommSettings(settings, error);
    ApplyLoadedSettings(Session, settings);
    Password = settings.Password;
    if (!complete && error.rfind(InvalidDataTypePrefix, 0) == 0)
        return error; // the column widths come after the value that stopped the loading
    try {
        ReadColumnWidths(store, ModuleHeader, ModuleColumnPrefix);
    } catch (const ERegistryException& e) {
        return e.what();
    }
    return error;
}

void SaveWindowSettings(const QWidget& MainWindow, const QHeaderView& ModuleHeader)
{
    TSettingsStore store;
    const QRect r = RestoredOuterRect(MainWindow);
    store.WriteInteger("Top", r.top());
    store.WriteInteger("Left", r.left());
    store.WriteInteger("Width", r.width());
    store.WriteInteger("Height", r.height());
    store.WriteInteger("Maximized", MainWindow.isMaximized() ? 1 : 0);
    WriteColumnWidths(store, ModuleHeader, ModuleColumnPrefix);
    store.Sync();
}
