/*
 * Builds the main window and routes every user command through one path. Each command is a QAction
 * whose trigger calls Run, which executes the handler under RunGuarded, then reapplies the
 * enabling rules and performs any close that was put off. Widgets are placed at designed
 * coordinates in anchor layouts, and each button follows its action's enabled state. A close asked
 * for while the session or the plant update window is busy is refused; the work is cancelled
 * (after a question if a transfer runs), and the window closes once Run or StopAndQuit finds
 * nothing working. Teardown stops the claim watch, hides the window and detaches the models before
 * the session is destroyed.
 */
#include "fMain.h"

#include "fAbout.h"
#include "fAutofill.h"
#include "fMBXScanProgress.h"
#include "fPlantUpdate.h"
#include "fProgress.h"
#include "fSettings.h"
#include "fWarning.h"
#include "uAnchors.h"
#include "uAppCommon.h"
#include "uElidedLabel.h"
#include "uModuleModel.h"
#include "uModuleView.h"
#include "uPictures.h"
#include "NewNADDelegate.h"
#include "uWindowSettings.h"
#include "link/uEthernetUtils.h"
#include "link/uKorvo.h"
#include "modules/uMBXHelper.h"
#include "session/ControllerClaims.h"
#include "stores/HistoryStore.h"
#include "plant/PlantHistory.h"
#include "presentation/RunTexts.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QAbstractEventDispatcher>

namespace {
// Shorthand for converting the session's std::string texts, which QString::fromStdString reads as
// UTF-8.
QString Q(const std::string& Text)
{
    return QString::fromStdString(Text);
}

// Designed widths and smallest widths of the module table's columns.
struct TColumnDesign {
    int Width;
    int Minimum;
};
// One entry per module table column, indexed by column number; the array is sized by ColumnCount,
// so adding a column without an entry here fails to compile.
constexpr TColumnDesign kColumns[TModuleTableModel::ColumnCount] = {
    {22, 22}, {30, 10}, {60, 10}, {80, 10}, {78, 10}, {68, 10}, {125, 10}, {104, 10}, {100, 50}, {40, 16}, {52, 52}};

// The bottom row's two groups keep at least this much room between them; the lists keep this height.
constexpr int MinimumGap = 8;
// Used by ComputeMinimumClientSize: the module table may shrink by its designed height minus this.
constexpr int MinimumListHeight = 200;

// An empty result means cancel: it is returned both when the dialog is dismissed and when it was
// accepted with nothing selected.
QString DefaultOpenFile(QWidget* Parent, const QString& Filter, const QString& Suffix)
{
    QFileDialog dlg(Parent);
    // Without this the dialog would inherit the 11-pixel font set on the main window.
    dlg.setFont(QApplication::font()); // the system's size, not the window's 11 pixels
    dlg.setNameFilter(Filter);
    dlg.setDefaultSuffix(Suffix);
    dlg.setFileMode(QFileDialog::ExistingFile);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    dlg.setDirectory(QDir::currentPath());
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return {};
    return dlg.selectedFiles().first();
}

// Folder variant of the chooser; it follows the same empty-means-cancel rule.
QString DefaultFolder(QWidget* Parent, const QString& Prompt)
{
    QFileDialog dlg(Parent, Prompt);
    dlg.setFont(QApplication::font());
    dlg.setFileMode(QFileDialog::Directory);
    dlg.setOption(QFileDialog::ShowDirsOnly);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return {};
    return dlg.selectedFiles().first();
}
} // namespace

// ---- creation ----

TfmMain::TfmMain(QWidget* Parent) : QWidget(Parent), fSession(std::make_unique<TWorkflowSession>(*this))
{
    // Registered first, before any child is made; the destructor clears the registration only if
    // it still points here.
    SetMainForm(this);
    setWindowTitle(QString::fromUtf8(AppTitle) + " v" + Q(VersionText(3)));
    QFont f = font();
    f.setPixelSize(11);
    setFont(f);
    setAttribute(Qt::WA_AlwaysShowToolTips);
    resize(DesignWidth, DesignHeight);
    EthAdapters = std::make_unique<TEthernetAdapterInfoList>();
    EthAdapters->Refresh();
    // The children are added with rectangles for the designed 941×602 client area, and the layout
    // moves them by their anchor flags as the window resizes.
    fAnchors = new TAnchorLayout(this, QSize(DesignWidth, DesignHeight));

    // Both choosers are std::function members, so tests can replace them. These defaults open real
    // modal dialogs parented to the window.
    ChooseOpenFile = [this](const QString& Filter, const QString& Suffix) { return DefaultOpenFile(this, Filter, Suffix); };
    ChooseFolder = [this](const QString& Prompt) { return DefaultFolder(this, Prompt); };

    // CreateActions must come first because BoundButton reads each action. CreateLists and
    // CreateBottomPanel must precede setTabOrder and ComputeMinimumClientSize, which read
    // vstMBXDevices, btnFill and cbSendNewNAD.
    CreateActions();
    CreateTopArea();
    CreateFirmwareBox();
    CreateConfigurationBox();
    CreateLists();
    CreateBottomPanel();
    CreateTableMenu();
    CreateHistory();
    CreateKorvoMenu();
    setTabOrder(vstKorvos, vstMBXDevices);
    vstMBXDevices->setFocus();
    // This is measured while the controls still sit at their designed places, because the window
    // was resized to the design size above.
    fMinimumClientSize = ComputeMinimumClientSize();
    setMinimumSize(fMinimumClientSize);
    FormResize();

    // The stored placement, password, adapter, logs and time-outs; nothing is opened or scanned.
    const std::string problem = LoadSettings(*this, *vstMBXDevices->header(), *fSession, fPassword);
    // Deferred to the event loop so the error box appears after construction, not from inside the
    // constructor; problem is captured by value because the local goes away.
    if (!problem.empty())
        QTimer::singleShot(0, this, [this, problem] { ShowErrorBox(this, Q(problem)); });

    // The enabling rules run whenever the event loop has nothing left to do.
    if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance())
        connect(d, &QAbstractEventDispatcher::aboutToBlock, this, &TfmMain::ActionList1Update);
    // And at once when a run of another window takes or gives back a controller: that window's
    // run pumps events without the loop ever going idle.
    fClaimWatch = WatchControllerClaims([this] { ActionList1Update(); });
    // One immediate pass, so the actions start in a correct state before the loop first goes idle.
    ActionList1Update();
}

TfmMain::~TfmMain()
{
    // Stopped first so that a claim change during teardown cannot call ActionList1Update on a
    // half-destroyed window.
    UnwatchControllerClaims(fClaimWatch);
    SaveWindowSettings(*this, *vstMBXDevices->header());
    // The window goes away before the session: hiding it still lays out the lists, whose models
    // read the session's controllers and modules.
    hide();
    // Detaching the models keeps the views from reading the session after fSession.reset() below.
    vstMBXDevices->setModel(nullptr);
    vstKorvos->setModel(nullptr);
    // The session then goes first: its communicators stop before the widgets they report to.
    fSession.reset();
    if (MainForm() == this)
        SetMainForm(nullptr);
}

// These dialogs are parented to the window, so Qt deletes them with it.
void TfmMain::CreateKeptDialogs()
{
    fmAbout = new TfmAbout(this);
    fmProgress = new TfmProgress(this);
    fmSettings = new TfmSettings(this);
    fmAutofill = new TfmAutofill(this);
}

// The constructor must finish before the kept dialogs are made; this function keeps that order for
// program start.
std::unique_ptr<TfmMain> CreateMainForm()
{
    auto main = std::make_unique<TfmMain>();
    main->CreateKeptDialogs();
    return main;
}

// Only an action with a shortcut is added to the window: a window-context shortcut works only for
// an action attached to a widget. Each trigger goes through Run, so every command gets the guard,
// the enabling update and the deferred close.
QAction* TfmMain::NewAction(const QString& Caption, void (TfmMain::*Handler)(), const QKeySequence& Shortcut)
{
    auto* a = new QAction(Caption, this);
    if (!Shortcut.isEmpty()) {
        a->setShortcut(Shortcut);
        a->setShortcutContext(Qt::WindowShortcut);
        addAction(a);
    }
    connect(a, &QAction::triggered, this, [this, Handler] { Run([this, Handler] { (this->*Handler)(); }); });
    return a;
}

void TfmMain::CreateActions()
{
    acAbout = NewAction("&About...", &TfmMain::acAboutExecute);
    acClose = NewAction("Close", &TfmMain::acCloseExecute);
    acWriteNewNADs = NewAction("Write", &TfmMain::acWriteNewNADsExecute);
    acMoveMBXUp = NewAction("", &TfmMain::acMoveMBXUpExecute, QKeySequence(Qt::CTRL | Qt::Key_Up));
    acMoveMBXDown = NewAction("", &TfmMain::acMoveMBXDownExecute, QKeySequence(Qt::CTRL | Qt::Key_Down));
    acScanKorvos = NewAction("Scan", &TfmMain::acScanKorvosExecute);
    acScanMBXDevices = NewAction("Scan MBX", &TfmMain::acScanMBXDevicesExecute);
    acClearKorvos = NewAction("Clear", &TfmMain::acClearKorvosExecute);
    acClearMBX = NewAction("Clear", &TfmMain::acClearMBXExecute);
    acClearFirmware = NewAction("Clear", &TfmMain::acClearFirmwareExecute);
    acClearConfig = NewAction("Clear", &TfmMain::acClearConfigExecute);
    acOpenFirmware = NewAction("Open", &TfmMain::acOpenFirmwareExecute);
    acOpenConfiguration = NewAction("Open", &TfmMain::acOpenConfigurationExecute);
    acReadFirmware = NewAction("Read", &TfmMain::acReadFirmwareExecute);
    acReadConfiguration = NewAction("Read", &TfmMain::acReadConfigurationExecute);
    acAutoFill = NewAction("Fill", &TfmMain::acAutoFillExecute);
    acAutoFill->setToolTip("Autofill new NADs with consecutive numbers");
    acBusTest = NewAction("Bus Quality...", &TfmMain::acBusTestExecute);
}

// An empty Caption falls back to the action's text. The button starts with the action's enabled
// state, and the changed connection keeps it in step afterwards.
QPushButton* TfmMain::BoundButton(QWidget* Parent, const QString& Caption, QAction* Action, const QString& Hint)
{
    auto* b = new QPushButton(Caption.isEmpty() ? Action->text() : Caption, Parent);
    if (!Hint.isEmpty())
        b->setToolTip(Hint);
    connect(b, &QPushButton::clicked, Action, &QAction::trigger);
    connect(Action, &QAction::changed, b, [b, Action] { b->setEnabled(Action->isEnabled()); });
    b->setEnabled(Action->isEnabled());
    return b;
}

// A white strip 27 pixels tall across the top, a one-pixel grey rule under it, and the logo pinned
// to the right edge by its top|right anchors.
void TfmMain::CreateTopArea()
{
    auto* banner = new QLabel(this);
    banner->setAutoFillBackground(true);
    QPalette p = banner->palette();
    p.setColor(QPalette::Window, Qt::white);
    banner->setPalette(p);
    fAnchors->Add(banner, QRect(0, 0, DesignWidth, 27), akLeft | akTop | akRight);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::NoFrame);
    line->setAutoFillBackground(true);
    QPalette lp = line->palette();
    lp.setColor(QPalette::Window, QColor(0xA0, 0xA0, 0xA0));
    line->setPalette(lp);
    fAnchors->Add(line, QRect(0, 27, DesignWidth, 1), akLeft | akTop | akRight);
    auto* logo = new QLabel(this);
    logo->setPixmap(LogoPicture());
    fAnchors->Add(logo, QRect(DesignWidth - 111, 0, 111, 26), akTop | akRight);
}

// The box has its own anchor layout with a designed size of 569×97. The name label stretches with
// the box (left|right) and Read stays at its right edge; FormResize sets the box's width.
void TfmMain::CreateFirmwareBox()
{
    gbFirmware = new QGroupBox("Firmware file", this);
    gbFirmware->setGeometry(8, 33, 569, 97);
    fFirmwareAnchors = new TAnchorLayout(gbFirmware, QSize(569, 97));
    auto label = [this](const char* Text, int Y) {
        auto* l = new QLabel(Text, gbFirmware);
        fFirmwareAnchors->Add(l, QRect(16, Y, 54, 13));
    };
    label("File:", 19);
    label("Card id:", 35);
    label("Version:", 51);
    lblFirmwareName = new TElidedLabel(gbFirmware);
    fFirmwareAnchors->Add(lblFirmwareName, QRect(72, 19, 481, 13), akLeft | akTop | akRight);
    lblCardID = new QLabel(gbFirmware);
    fFirmwareAnchors->Add(lblCardID, QRect(72, 35, 120, 13));
    lblVersion = new QLabel(gbFirmware);
    fFirmwareAnchors->Add(lblVersion, QRect(72, 51, 120, 13));
    btnOpenFirmware = BoundButton(gbFirmware, "Open", acOpenFirmware, "Open firmware file");
    fFirmwareAnchors->Add(btnOpenFirmware, QRect(16, 71, 57, 19));
    btnClearFirmware = BoundButton(gbFirmware, "Clear", acClearFirmware, "Clear firmware");
    fFirmwareAnchors->Add(btnClearFirmware, QRect(79, 71, 57, 19));
    btnReadFirmware = BoundButton(gbFirmware, "Read", acReadFirmware, "Read firmware from MBX selected module(s)");
    fFirmwareAnchors->Add(btnReadFirmware, QRect(502, 71, 57, 19), akTop | akRight);
}

void TfmMain::CreateConfigurationBox()
{
    gbConfiguration = new QGroupBox("Configuration file", this);
    gbConfiguration->setGeometry(583, 33, 350, 97);
    fConfigAnchors = new TAnchorLayout(gbConfiguration, QSize(350, 97));
    auto label = [this](const char* Text, int Y) {
        auto* l = new QLabel(Text, gbConfiguration);
        fConfigAnchors->Add(l, QRect(16, Y, 28, 13));
    };
    label("File:", 19);
    label("Size:", 35);
    lblConfigName = new TElidedLabel(gbConfiguration);
    fConfigAnchors->Add(lblConfigName, QRect(45, 19, 288, 13), akLeft | akTop | akRight);
    lblConfigSize = new QLabel(gbConfiguration);
    fConfigAnchors->Add(lblConfigSize, QRect(45, 35, 156, 13));
    btnOpenConfiguration = BoundButton(gbConfiguration, "Open", acOpenConfiguration, "Open configuration file");
    fConfigAnchors->Add(btnOpenConfiguration, QRect(16, 71, 57, 19));
    btnClearConfiguration = BoundButton(gbConfiguration, "Clear", acClearConfig, "Clear configuration");
    fConfigAnchors->Add(btnClearConfiguration, QRect(79, 71, 57, 19));
    btnReadConfiguration =
        BoundButton(gbConfiguration, "Read", acReadConfiguration, "Read configuration from selected MBX modules");
    fConfigAnchors->Add(btnReadConfiguration, QRect(282, 71, 57, 19), akTop | akRight);
}

void TfmMain::CreateLists()
{
    fKorvoModel = new TKorvoListModel(*fSession, this);
    vstKorvos = new QTreeView(this);
    vstKorvos->setModel(fKorvoModel);
    vstKorvos->setItemDelegate(new TRadioDelegate(vstKorvos));
    vstKorvos->setRootIsDecorated(false);
    vstKorvos->setIndentation(0);
    vstKorvos->setUniformRowHeights(true);
    vstKorvos->setSelectionMode(QAbstractItemView::NoSelection);
    vstKorvos->setFocusPolicy(Qt::StrongFocus);
    vstKorvos->setEditTriggers(QAbstractItemView::NoEditTriggers);
    vstKorvos->header()->setSectionResizeMode(QHeaderView::Fixed);
    vstKorvos->header()->setStretchLastSection(false);
    vstKorvos->header()->resizeSection(0, 100);
    vstKorvos->header()->setSortIndicatorShown(true);
    vstKorvos->header()->setSortIndicator(-1, Qt::AscendingOrder);
    vstKorvos->header()->setSectionsClickable(true);
    fAnchors->Add(vstKorvos, QRect(8, 136, 105, 418), akLeft | akTop | akBottom);
    // Capturing i by reference is valid only because Run executes the command before returning.
    connect(vstKorvos, &QTreeView::clicked, this, [this](const QModelIndex& i) { Run([&] { vstKorvosClick(i.row()); }); });
    connect(vstKorvos, &QTreeView::doubleClicked, this,
            [this](const QModelIndex& i) { Run([&] { vstKorvosDblClick(i.row()); }); });
    // Only the first column's header click sorts the controller list.
    connect(vstKorvos->header(), &QHeaderView::sectionClicked, this, [this](int Section) {
        if (Section == 0)
            Run([this] { vstKorvosHeaderClick(); });
    });
    // A check toggled through the model is handled the same way as a mouse click on that row.
    connect(fKorvoModel, &TKorvoListModel::RowChecked, this, [this](int Row) { Run([&] { vstKorvosClick(Row); }); });
    CreateModuleTable();
}

void TfmMain::CreateModuleTable()
{
    fModuleModel = new TModuleTableModel(*fSession, this);
    vstMBXDevices = new TModuleTreeView(this);
    vstMBXDevices->setModel(fModuleModel);
    fNewNADDelegate = new TNewNADDelegate(vstMBXDevices);
    vstMBXDevices->setItemDelegateForColumn(mcNewNAD, fNewNADDelegate);
    vstMBXDevices->setItemDelegateForColumn(mcLamp, new TLampDelegate(vstMBXDevices));
    QHeaderView* h = vstMBXDevices->header();
    h->setStretchLastSection(false);
    h->setMinimumSectionSize(10);
    // Designed widths come from kColumns; column 0 (width 22) is then fixed, so the user cannot
    // resize it.
    for (int c = 0; c < TModuleTableModel::ColumnCount; ++c)
        h->resizeSection(c, kColumns[c].Width);
    h->setSectionResizeMode(0, QHeaderView::Fixed);
    h->setSortIndicator(-1, Qt::AscendingOrder);
    fAnchors->Add(vstMBXDevices, QRect(119, 136, 814, 418), akLeft | akTop | akRight | akBottom);

    // Enforces each column's own minimum above the header-wide 10. For example, dragging column 10
    // (minimum 52) to 30 snaps it back to 52; the re-entrant signal then carries 52 and stops.
    connect(h, &QHeaderView::sectionResized, this, [h](int Section, int, int Size) {
        if (Section >= 0 && Section < TModuleTableModel::ColumnCount && Size < kColumns[Section].Minimum)
            h->resizeSection(Section, kColumns[Section].Minimum);
    });
    connect(vstMBXDevices->CheckHeader(), &TCheckHeader::CheckSectionClicked, this,
            [this](bool Checked) { Run([&] { fSession->CheckAllModules(Checked); }); });
    connect(vstMBXDevices->CheckHeader(), &TCheckHeader::SectionClickedLate, this,
            [this](int Section) { Run([&] { vstMBXDevicesHeaderClick(Section); }); });
    connect(vstMBXDevices, &TModuleTreeView::RowDropped, this,
            [this](int From, int Target, bool Before) { Run([&] { vstMBXDevicesDragDrop(From, Target, Before); }); });
    connect(vstMBXDevices, &TModuleTreeView::EnterPressed, this, [this] { Run([this] { StartNewNADEdit(); }); });
    // The first click focuses a row and a second click in New NAD opens the editor, so a click on
    // another row never starts an edit there.
    connect(vstMBXDevices, &QTreeView::clicked, this, [this](const QModelIndex& i) {
        // An edit starts on a click into the New NAD column of the focused row.
        if (i.column() == mcNewNAD && i.row() == FocusedRow() && (i.flags() & Qt::ItemIsEditable))
            vstMBXDevices->edit(i);
    });
    // Every press outside the check column refreshes the rows.
    connect(vstMBXDevices, &TModuleTreeView::CellPressed, this, [this](int Column) {
        if (Column != mcCheck)
            RefreshModuleRows();
    });
    connect(fModuleModel, &TModuleTableModel::RowCheckToggled, this, [this] { UpdateHeaderCheck(); });
    // The NAD send box is re-ticked or cleared after each edit, following whether any checked
    // module now has a new NAD.
    connect(fModuleModel, &TModuleTableModel::NewNADEdited, this,
            [this] { cbSendNewNAD->setChecked(fSession->CheckedModuleHasNewNAD()); });
}

void TfmMain::CreateBottomPanel()
{
    fBottomPanel = new QWidget(this);
    // A 42-pixel strip across the full width, held to the bottom edge.
    fAnchors->Add(fBottomPanel, QRect(0, DesignHeight - 42, DesignWidth, 42), akLeft | akRight | akBottom);
    fPanelAnchors = new TAnchorLayout(fBottomPanel, QSize(DesignWidth, 42));
    QWidget* p = fBottomPanel;
    btnScanKorvos = BoundButton(p, "&Scan", acScanKorvos, "Search Korvo controllers");
    fPanelAnchors->Add(btnScanKorvos, QRect(8, 6, 75, 25));
    btnScanMBX = BoundButton(p, "S&can MBX", acScanMBXDevices, "Search MBX modules");
    fPanelAnchors->Add(btnScanMBX, QRect(119, 6, 75, 25));
    // Captures p and this by reference; it is used only while this function runs.
    auto arrow = [&](QAction* Action, const QIcon& Icon, const QString& Hint, int X) {
        auto* b = new QToolButton(p);
        b->setIcon(Icon);
        b->setToolTip(Hint);
        connect(b, &QToolButton::clicked, Action, &QAction::trigger);
        connect(Action, &QAction::changed, b, [b, Action] { b->setEnabled(Action->isEnabled()); });
        fPanelAnchors->Add(b, QRect(X, 6, 25, 25));
        return b;
    };
    btnMoveUp = arrow(acMoveMBXUp, ArrowUpIcon(), "Move module up", 200);
    btnMoveDown = arrow(acMoveMBXDown, ArrowDownIcon(), "Move module down", 231);
    btnFill = BoundButton(p, "Fill", acAutoFill, "Autofill new NADs with consecutive numbers");
    fPanelAnchors->Add(btnFill, QRect(262, 6, 33, 25));

    const unsigned right = akTop | akRight;
    cbSendNewNAD = new QCheckBox("NAD", p);
    cbSendNewNAD->setToolTip("Send new NAD");
    cbSendFirmware = new QCheckBox("Firmware", p);
    cbSendFirmware->setToolTip("Send firmware to selected modules");
    cbSendConfiguration = new QCheckBox("Configuration", p);
    cbSendConfiguration->setToolTip("Send configuration to selected modules");
    // Designed places, right to left from the Send button; a caption that the font makes wider
    // than designed pushes the boxes to its left further left instead of being cut.
    const struct {
        QCheckBox* Box;
        QRect Design;
    } boxes[] = {{cbSendConfiguration, QRect(473, 10, 84, 17)},
                 {cbSendFirmware, QRect(406, 10, 65, 17)},
                 {cbSendNewNAD, QRect(355, 10, 49, 17)}};
    // The boxes are laid out right to left, and each may extend only up to two pixels left of the
    // previous box. Example: if Configuration needs 90 pixels, its left becomes 556−90+1=467 and
    // the limit becomes 465. Firmware then takes 465−65+1=401 instead of 406, and NAD takes
    // 399−49+1=351 instead of 355.
    int limit = boxes[0].Design.right();
    for (const auto& b : boxes) {
        QRect r = b.Design;
        const int width = std::max(r.width(), b.Box->sizeHint().width());
        // A box only ever moves left of its designed place, never right.
        r.setLeft(std::min(r.left(), std::min(r.right(), limit) - width + 1));
        r.setRight(r.left() + width - 1);
        fPanelAnchors->Add(b.Box, r, right);
        limit = r.left() - 2;
    }
    btnWrite = BoundButton(p, "Se&nd", acWriteNewNADs, {});
    fPanelAnchors->Add(btnWrite, QRect(559, 6, 70, 25), right);
    btnBusQuality = BoundButton(p, "Bus Quality", acBusTest, {});
    fPanelAnchors->Add(btnBusQuality, QRect(635, 6, 70, 25), right);
    btnSettings = new QPushButton("Settings", p);
    btnSettings->setToolTip("Settings (OBus password, timeouts)");
    connect(btnSettings, &QPushButton::clicked, this, [this] { Run([this] { btnSettingsClick(); }); });
    fPanelAnchors->Add(btnSettings, QRect(711, 6, 70, 25), right);
    fPanelAnchors->Add(BoundButton(p, "&About...", acAbout, {}), QRect(787, 6, 70, 25), right);
    fPanelAnchors->Add(BoundButton(p, "Close", acClose, {}), QRect(863, 6, 70, 25), right);
}

// ---- window events ----

void TfmMain::FormResize()
{
    // Splits the width: the firmware box gets two thirds and the configuration box one third. At
    // w=941 the firmware box is 616 wide, and the configuration box starts at 632 and is 300 wide.
    const int m = 8; // the firmware box's designed left edge
    const int w = width();
    // A resize can arrive before the boxes exist, since resize() runs in the constructor before
    // CreateFirmwareBox.
    if (!gbFirmware || !gbConfiguration)
        return;
    gbFirmware->setGeometry(m, gbFirmware->y(), int((w - 2 * m) / 3.0 * 2), gbFirmware->height());
    gbConfiguration->setGeometry(gbFirmware->width() + 2 * m, gbConfiguration->y(), int((w - 5 * m) / 3.0),
                                 gbConfiguration->height());
}

void TfmMain::resizeEvent(QResizeEvent* Event)
{
    QWidget::resizeEvent(Event);
    FormResize();
}

bool TfmMain::event(QEvent* Event)
{
    // The end-edit request runs through Run so its effects pass the enabling update like any
    // command.
    if (Event->type() == EndEditNodeEvent) {
        Run([this] { WMEndEditNode(); });
        return true;
    }
    // The module communicator's boot-loader note and the editor's Up/Down message need nothing here.
    if (Event->type() == QEvent::Type(QEvent::User + 1) || Event->type() == UpDownEditEvent)
        return true;
    return QWidget::event(Event);
}

bool TfmMain::Working() const
{
    // fmPlantUpdate is null until the plant update window exists, so only the session counts until
    // then.
    return (fSession && fSession->Busy()) || (fmPlantUpdate && fmPlantUpdate->Plant().Busy());
}

void TfmMain::closeEvent(QCloseEvent* Event)
{
    if (!Working()) {
        Event->accept();
        return;
    }
    // A long operation runs inside a handler below us (or in the plant update window): it is asked
    // to stop, and the window closes when it has. Stopping a transfer leaves modules in their boot
    // loader, so the user says first.
    Event->ignore();
    // A second close while a stop is already pending adds nothing.
    if (fCloseRequested)
        return;
    if (fSession->TransferRunning() || (fmPlantUpdate && fmPlantUpdate->RunInProgress()))
        AskStopAndQuit();
    else
        StopAndQuit();
}

void TfmMain::AskStopAndQuit()
{
    // Only one question at a time: fStopQuestion is a QPointer that becomes null when the box
    // deletes itself on close, so a later close can ask again.
    if (fStopQuestion) {
        fStopQuestion->raise();
        return;
    }
    // Not a blocking box: the transfer goes on while the question waits for its answer.
    auto* box = new QMessageBox(QMessageBox::Question, QString::fromUtf8(AppTitle), Q(wftext::StopAndQuit),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    fStopQuestion = box;
    // A "No" leaves fCloseRequested false and the work running, so the window simply stays open.
    connect(box, &QMessageBox::finished, this, [this](int Result) {
        if (Result == QMessageBox::Yes)
            StopAndQuit();
    });
    // open() shows the box window-modal and returns at once, so the running transfer's event
    // pumping continues.
    box->open();
}

void TfmMain::StopAndQuit()
{
    // Once set, Run's CloseIfAsked closes the window when the running command returns. It also
    // suppresses the run summary and repeat questions.
    fCloseRequested = true;
    if (fmProgress)
        fmProgress->Canceled = true;
    if (fmPlantUpdate)
        fmPlantUpdate->CancelWork();
    // Already idle: the close is queued rather than called, because this may be running inside
    // closeEvent.
    if (!Working())
        QTimer::singleShot(0, this, &QWidget::close);
}

// Example with nothing pushed: Fill ends at 294 and NAD starts at 355, so 355−294−1−8=52 pixels
// can go and the width is 889. The table's 418 designed height minus 200 gives a height of
// 602−218=384.
QSize TfmMain::ComputeMinimumClientSize() const
{
    // The bottom row: the right-anchored group (from the "NAD" box to "Close") moves left as the
    // window narrows and must stay clear of the left group, which ends with "Fill". Placed at the
    // designed size, so the distance between them is what the window can give up.
    const int leftEnd = btnFill->geometry().right();
    const int rightStart = cbSendNewNAD->geometry().left();
    // The right-anchored group moves left pixel for pixel as the window narrows, so the spare gap
    // is exactly what the width can lose; max keeps an already tight gap from growing the result.
    const int width = DesignWidth - std::max(0, rightStart - leftEnd - 1 - MinimumGap);
    const int height = DesignHeight - std::max(0, vstMBXDevices->height() - MinimumListHeight);
    return {width, height};
}

void TfmMain::ShowRunSummary(int RunsBefore)
{
    // Quitting was asked for: the user knows what stopping leaves behind.
    if (fCloseRequested || fSession->RunsBegun() == RunsBefore)
        return;
    const std::string summary = RunSummary(*fSession);
    if (summary.empty())
        return;
    bool allOk = true;
    // A row no longer in the module list does not make the run look failed; only rows still
    // present and not OK turn the box into a warning.
    for (const TMBXDevice* d : fSession->LastRun().Rows)
        allOk = allOk && (fSession->Modules().IndexOf(d) < 0 || d->Status() == TMBXStatus::isOK);
    QMessageBox box(allOk ? QMessageBox::Information : QMessageBox::Warning, QString::fromUtf8(AppTitle), Q(summary),
                    QMessageBox::Ok, this);
    box.exec();
}

// The enabling rules are reapplied after the command so they reflect its outcome; only then is a
// pending close performed.
void TfmMain::Run(const std::function<void()>& Command)
{
    RunGuarded(this, Command);
    ActionList1Update();
    CloseIfAsked();
}

void TfmMain::CloseIfAsked()
{
    // The flag is cleared before queuing, so the resulting closeEvent sees nothing working,
    // accepts, and no second close is queued.
    if (fCloseRequested && !Working()) {
        fCloseRequested = false;
        QTimer::singleShot(0, this, &QWidget::close);
    }
}

// Closes any open New NAD editor and returns keyboard focus to the module table.
void TfmMain::WMEndEditNode()
{
    fNewNADDelegate->EndActiveEdit();
    vstMBXDevices->setFocus();
}
