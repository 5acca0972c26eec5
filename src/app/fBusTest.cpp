/*
 * Shows the bus-quality window: a gauge for the CAN quality, figures and a lamp for Ethernet,
 * flashing traffic indicators, and a per-module table. TBusTestModel exposes the meter's rows
 * directly, and TBusTestDelegate paints the quality bar and lamps using the window's pixmaps. The
 * meter runs only while the window is shown: it starts in FormShow and stops in FormHide. Its
 * OnFlash callback lights indicators, which a 50 ms timer darkens again, and its OnUpdate callback
 * refreshes the figures, the table and the gauge. ExecuteBusTest builds the list of checked
 * modules, which the window borrows, and runs the window modally.
 */
#include "fBusTest.h"

#include "uAppCommon.h"

#include "modules/uMBXHelper.h"
#include "operations/Operations.h"
#include "operations/BusQualityMeter.h"
#include "session/WorkflowSession.h"

#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QTreeView>

#include <algorithm>

namespace {

// The designed client size. resizeEvent moves controls by how far the window differs from it.
constexpr QSize ClientSize(794, 402);
constexpr QPoint GaugeOrigin(30, 30);
constexpr QPoint GaugePivot(129, 144); // the pictures' pivot (99, 114) seen from the window
constexpr int NeedleLength = 87;
// An indicator stays lit this long after its last flash. Each new flash restarts the timer, so
// steady traffic keeps it lit.
constexpr int IndicatorIntervalMs = 50;
constexpr int LampSize = 16;
constexpr int RowHeight = 18;
// Dark green, as the quality bar has always been.
const QColor BarColour(0, 128, 0);

struct TColumnDesign {
    const char* Header;
    int Width;
    Qt::Alignment Alignment;
};
// Indexed by the model's column constants, so the order must match bcNo..bcBusError.
constexpr TColumnDesign Columns[TBusTestModel::bcCount] = {
    {"No.", 30, Qt::AlignLeft},
    {"NAD", 70, Qt::AlignLeft},
    {"Module", 100, Qt::AlignLeft},
    {"Quality", 220, Qt::AlignRight},
    {"Bus error", 80, Qt::AlignHCenter},
};

QPixmap Picture(const char* Name)
{
    // Loads from the Qt resources, for example ":/LED_RED.png". A name that does not exist there
    // gives a null pixmap.
    return QPixmap(QStringLiteral(":/%1.png").arg(QLatin1String(Name)));
}

TCellRect CellOf(const QRect& R)
{
    // Right and Bottom here lie one past the last pixel, unlike QRect::right(). QRect(10, 20, 30,
    // 40) gives {10, 20, 40, 60}, and RectOf turns that back into the same QRect.
    return {R.left(), R.top(), R.left() + R.width(), R.top() + R.height()};
}

QRect RectOf(const TCellRect& C)
{
    return QRect(C.Left, C.Top, C.Right - C.Left, C.Bottom - C.Top);
}

QLabel* FixedLabel(QWidget* Parent, const QString& Text, int X, int Y)
{
    auto* label = new QLabel(Text, Parent);
    label->move(X, Y);
    // adjustSize fits the label to its text, so geometry().right() afterwards tells how far the
    // caption reaches.
    label->adjustSize();
    return label;
}

QLabel* PictureLabel(QWidget* Parent, const QPixmap& Pixmap, const QRect& Place)
{
    auto* image = new QLabel(Parent);
    image->setGeometry(Place);
    image->setPixmap(Pixmap);
    // Mouse events pass through the picture to whatever lies under it.
    image->setAttribute(Qt::WA_TransparentForMouseEvents);
    return image;
}

} // namespace

// ---- TBusTestModel ----

TBusTestModel::TBusTestModel(const TBusQualityMeter& Meter, QObject* Parent) : QAbstractTableModel(Parent), fMeter(Meter)
{
}

int TBusTestModel::rowCount(const QModelIndex& Parent) const
{
    // The table is flat. Rows are read from the meter on every call, so a change in the row count
    // needs Reset.
    return Parent.isValid() ? 0 : int(fMeter.Rows().size());
}

int TBusTestModel::columnCount(const QModelIndex& Parent) const
{
    return Parent.isValid() ? 0 : bcCount;
}

const TBusTestNodeData* TBusTestModel::Row(int Index) const
{
    // Returns null for an index outside the meter's rows, and every caller checks for that.
    return Index >= 0 && Index < int(fMeter.Rows().size()) ? &fMeter.Rows()[size_t(Index)] : nullptr;
}

QVariant TBusTestModel::data(const QModelIndex& Index, int Role) const
{
    const TBusTestNodeData* row = Row(Index.row());
    if (!row || Index.column() < 0 || Index.column() >= bcCount)
        return {};
    if (Role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Columns[Index.column()].Alignment | Qt::AlignVCenter);
    if (Role != Qt::DisplayRole)
        return {};
    switch (Index.column()) {
    case bcNo:
        // Row 0 shows as "1.".
        return QStringLiteral("%1.").arg(Index.row() + 1);
    case bcNAD:
        return QString::number(row->NAD);
    case bcModule:
        return QString::fromStdString(CardIdToName(row->CardID));
    case bcBusError:
        return row->BusError ? QStringLiteral("1") : QStringLiteral("0");
    default:
        // The quality column returns empty text, so the base paint draws only its background, and
        // the delegate paints the rest.
        return QString(); // the quality cell is painted
    }
}

QVariant TBusTestModel::headerData(int Section, Qt::Orientation Orientation, int Role) const
{
    if (Orientation != Qt::Horizontal || Section < 0 || Section >= bcCount)
        return {};
    if (Role == Qt::DisplayRole)
        return QString::fromLatin1(Columns[Section].Header);
    if (Role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Columns[Section].Alignment | Qt::AlignVCenter);
    return {};
}

void TBusTestModel::Reset()
{
    // Nothing changes between the two calls: the meter's rows have already changed, and the reset
    // only makes views re-read the row count and every cell.
    beginResetModel();
    endResetModel();
}

void TBusTestModel::Refresh()
{
    // One signal covers every cell, so values that change in place repaint without a reset. An
    // empty table sends nothing.
    if (rowCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, bcCount - 1));
}

// ---- TBusTestDelegate ----

TBusTestDelegate::TBusTestDelegate(const TfmBusTest& Window, const TBusTestModel& Model, QObject* Parent)
    : QStyledItemDelegate(Parent), fWindow(Window), fModel(Model)
{
}

QSize TBusTestDelegate::sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const
{
    QSize s = QStyledItemDelegate::sizeHint(Option, Index);
    s.setHeight(std::max(s.height(), RowHeight));
    return s;
}

void TBusTestDelegate::paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const
{
    // The base paint comes first, so the lamp, bar and text land on top of its background and
    // text.
    QStyledItemDelegate::paint(Painter, Option, Index);
    const TBusTestNodeData* row = fModel.Row(Index.row());
    if (!row)
        return;
    if (Index.column() == TBusTestModel::bcQuality) {
        PaintQuality(*Painter, Option.rect, row->Quality);
    } else if (Index.column() == TBusTestModel::bcBusError) {
        const QPixmap& lamp = fWindow.LampPixmap(BusErrorLamp(row->BusError));
        // The lamp is drawn at the cell's top, at the left edge that BusErrorLampLeft works out
        // from the cell and the lamp width.
        Painter->drawPixmap(BusErrorLampLeft(CellOf(Option.rect), lamp.width()), Option.rect.top(), lamp);
    }
}

void TBusTestDelegate::PaintQuality(QPainter& Painter, const QRect& Cell, double Quality) const
{
    const QPixmap& lamp = fWindow.LampPixmap(QualityLamp(Quality));
    const QString text = QString::fromStdString(PercentText(Quality));
    const QFontMetrics metrics(Painter.font());
    const TQualityCellLayout l = QualityCellLayout(CellOf(Cell), Quality, metrics.horizontalAdvance(text),
                                                   metrics.height(), lamp.width());
    Painter.save();
    // Clipping keeps the bar and text from running into the neighbouring columns. save and restore
    // undo the clip for the next cell.
    Painter.setClipRect(Cell, Qt::IntersectClip);
    Painter.drawPixmap(l.LampX, l.LampY, lamp);
    const QRect bar = RectOf(l.Bar);
    // A quality too low for any bar gives an empty rectangle, and nothing is filled.
    if (bar.width() > 0 && bar.height() > 0)
        Painter.fillRect(bar, BarColour);
    TfmBusTest::DrawTwoToneText(Painter, l.TextX, l.TextY, bar, text);
    Painter.restore();
}

// ---- TfmBusTest ----

TfmBusTest::TfmBusTest(std::unique_ptr<TBusQualityMeter> Meter, QWidget* Parent)
    : QDialog(Parent), fMeter(std::move(Meter))
{
    FormCreate();
}

TfmBusTest::~TfmBusTest()
{
    // No callback may reach the widgets while they go.
    fMeter->Stop();
    fMeter->OnFlash = nullptr;
    fMeter->OnUpdate = nullptr;
}

void TfmBusTest::FormCreate()
{
    setObjectName(QStringLiteral("fmBusTest"));
    setWindowTitle(QStringLiteral("Bus Quality"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    QFont f = font();
    f.setPixelSize(11);
    setFont(f);
    g_back = Picture("GAUGE_BACK");
    g_front = Picture("GAUGE_FRONT");
    fLEDRed = Picture("LED_RED");
    fLEDGray = Picture("LED_GRAY");
    fLedGreen = Picture("LED_GREEN");
    fLEDYellow = Picture("LED_YELLOW");
    fIndicatorPanel = Picture("INDICATOR_PANEL");
    fIndicatorTx = Picture("INDICATOR_TX");
    fIndicatorRx = Picture("INDICATOR_RX");
    resize(ClientSize);
    setMinimumSize(ClientSize);
    CreateControls();
    // The callbacks are set after CreateControls, because both of them touch the widgets. Only
    // UpdateQuality runs under RunGuarded.
    fMeter->OnFlash = [this](TBusIndicator Indicator) { OnFlash(Indicator); };
    fMeter->OnUpdate = [this] { RunGuarded(this, [this] { UpdateQuality(); }); };
}

void TfmBusTest::CreateControls()
{
    FixedLabel(this, QStringLiteral("CAN quality:"), 8, 8);
    lblBusQuality = new QLabel(this);
    lblBusQuality->setGeometry(20, 194, 217, 19);
    lblBusQuality->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    QFont big = lblBusQuality->font();
    big.setPixelSize(16);
    big.setBold(true);
    lblBusQuality->setFont(big);
    // The figures stand at their designed column unless this font's captions reach into it.
    const QLabel* ethCaption = FixedLabel(this, QStringLiteral("Ethernet quality:"), 17, 242);
    const QLabel* speedCaption = FixedLabel(this, QStringLiteral("Ethernet speed:"), 17, 261);
    // The figures start at x 104, or 5 px past the wider caption if it reaches further. A caption
    // ending at x 110 puts them at 115.
    const int valueLeft = std::max({104, ethCaption->geometry().right() + 5, speedCaption->geometry().right() + 5});
    lblEthQuality = FixedLabel(this, QString(), valueLeft, 242);
    // The lamp sits after room for "100%" plus 6 px, and never left of x 152.
    const int lampLeft = std::max(152, valueLeft + lblEthQuality->fontMetrics().horizontalAdvance(QStringLiteral("100%")) + 6);
    imgEthQuality = PictureLabel(this, fLEDGray, QRect(lampLeft, 241, LampSize, LampSize));
    lblOBusRxCount = FixedLabel(this, QString(), valueLeft, 261);
    CreateIndicators();
    CreateTable();
    Button1 = new QPushButton(QStringLiteral("Close"), this);
    Button1->setGeometry(711, 369, 75, 25);
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, [this] { done(mrClose); });
    // Zero figures and a grey lamp until the first measurement.
    ShowFigures(0, 0, 0, false);
}

void TfmBusTest::CreateIndicators()
{
    Image1 = PictureLabel(this, fIndicatorPanel, QRect(17, 297, 220, 62));
    imgEthTx = PictureLabel(this, fIndicatorTx, QRect(79, 297, 36, 36));
    imgCANTx = PictureLabel(this, fIndicatorTx, QRect(155, 297, 36, 36));
    imgEthRx = PictureLabel(this, fIndicatorRx, QRect(79, 323, 36, 36));
    imgCANRx = PictureLabel(this, fIndicatorRx, QRect(155, 323, 36, 36));
    for (QLabel* indicator : {imgEthTx, imgCANTx, imgEthRx, imgCANRx})
        indicator->hide();
    // One timer serves both Tx lamps, because FlashLed lights them together.
    EthTxTimer = MakeIndicatorTimer({imgEthTx, imgCANTx});
    EthRxTimer = MakeIndicatorTimer({imgEthRx});
    CANRxTimer = MakeIndicatorTimer({imgCANRx});
}

QTimer* TfmBusTest::MakeIndicatorTimer(std::initializer_list<QLabel*> Indicators)
{
    auto* timer = new QTimer(this);
    timer->setInterval(IndicatorIntervalMs);
    const std::vector<QLabel*> lamps(Indicators);
    // Each timeout darkens the timer's lamps and stops the timer, so every start gives one flash.
    // The lamp list is copied into the handler.
    connect(timer, &QTimer::timeout, this, [timer, lamps] {
        for (QLabel* lamp : lamps)
            lamp->hide();
        timer->stop();
    });
    return timer;
}

void TfmBusTest::CreateTable()
{
    fModel = new TBusTestModel(*fMeter, this);
    vstModules = new QTreeView(this);
    vstModules->setObjectName(QStringLiteral("vstModules"));
    vstModules->setGeometry(257, 8, 529, 351);
    vstModules->setRootIsDecorated(false);
    vstModules->setIndentation(0);
    vstModules->setUniformRowHeights(true);
    vstModules->setItemsExpandable(false);
    vstModules->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A display only: nothing to select, and Enter belongs to the Close button.
    vstModules->setSelectionMode(QAbstractItemView::NoSelection);
    vstModules->setFocusPolicy(Qt::NoFocus);
    vstModules->setModel(fModel);
    // The delegate keeps references to the window and the model, both of which outlive the view's
    // paint calls.
    vstModules->setItemDelegate(new TBusTestDelegate(*this, *fModel, vstModules));
    QHeaderView* header = vstModules->header();
    header->setSectionsMovable(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    // A column no narrower than 20 px still fits a 16 px lamp.
    header->setMinimumSectionSize(LampSize + 4);
    for (int c = 0; c < TBusTestModel::bcCount; ++c)
        header->resizeSection(c, Columns[c].Width);
}

void TfmBusTest::resizeEvent(QResizeEvent* Event)
{
    QDialog::resizeEvent(Event);
    // Returns before the table exists, because the controls are built only after the first resize.
    if (!vstModules)
        return;
    // The table follows every edge, the indicator panel the bottom, the button the bottom right.
    const int dx = width() - ClientSize.width();
    const int dy = height() - ClientSize.height();
    // A window 100 px wider than designed gives dx 100 and a table 629 px wide. The left-hand
    // controls keep their x.
    vstModules->setGeometry(257, 8, 529 + dx, 351 + dy);
    Button1->move(711 + dx, 369 + dy);
    Image1->move(17, 297 + dy);
    imgEthTx->move(79, 297 + dy);
    imgCANTx->move(155, 297 + dy);
    imgEthRx->move(79, 323 + dy);
    imgCANRx->move(155, 323 + dy);
}

const QPixmap& TfmBusTest::LampPixmap(TQualityLamp Lamp) const
{
    switch (Lamp) {
    case TQualityLamp::qlGray:
        return fLEDGray;
    case TQualityLamp::qlGreen:
        return fLedGreen;
    case TQualityLamp::qlYellow:
        return fLEDYellow;
    case TQualityLamp::qlRed:
        break;
    }
    // qlRed, and any value outside the switch, gives the red lamp.
    return fLEDRed;
}

bool TfmBusTest::TimersActive() const
{
    // True while the meter runs or any indicator is still waiting to go dark.
    return fMeter->Running() || EthTxTimer->isActive() || EthRxTimer->isActive() || CANRxTimer->isActive();
}

int TfmBusTest::FindRow(int32_t NAD) const
{
    const std::vector<TBusTestNodeData>& rows = fMeter->Rows();
    // Linear search that returns the first row with that NAD, or -1 when no row has it.
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].NAD == NAD)
            return int(i);
    return -1;
}

void TfmBusTest::showEvent(QShowEvent* Event)
{
    QDialog::showEvent(Event);
    // Only a show called by the program restarts the meter. A spontaneous show, such as a restore
    // from the window system, keeps the counts running.
    if (!Event->spontaneous())
        RunGuarded(this, [this] { FormShow(); });
}

void TfmBusTest::hideEvent(QHideEvent* Event)
{
    // In the same way, a spontaneous hide, such as minimising, leaves the meter measuring.
    if (!Event->spontaneous())
        FormHide();
    QDialog::hideEvent(Event);
}

void TfmBusTest::reject()
{
    done(mrClose); // Esc and the close box close as the button does
}

void TfmBusTest::FormShow()
{
    CenterOnMainForm(*this);
    std::vector<const TMBXDevice*> modules;
    // Without a list the meter starts with no modules.
    if (MBXModules)
        modules.assign(MBXModules->List().begin(), MBXModules->List().end());
    fMeter->Start(modules); // every count from zero, the 20 ms tick running
    // The reset comes after Start, so the view reads the rows the meter now holds.
    fModel->Reset();
    ShowFigures(0, 0, 0, false);
    update();
}

void TfmBusTest::FormHide()
{
    fMeter->Stop();
    // The lamps are darkened here directly, because the stopped timers would no longer do it.
    for (QTimer* timer : {EthTxTimer, EthRxTimer, CANRxTimer})
        timer->stop();
    for (QLabel* indicator : {imgEthTx, imgCANTx, imgEthRx, imgCANRx})
        indicator->hide();
}

void TfmBusTest::OnFlash(TBusIndicator Indicator)
{
    switch (Indicator) {
    case TBusIndicator::biEthTx:
        // biEthTx lights both Tx lamps, through FlashLed.
        FlashLed(imgEthTx);
        break;
    case TBusIndicator::biEthRx:
        FlashLed(imgEthRx);
        break;
    case TBusIndicator::biCANRx:
        FlashLed(imgCANRx);
        break;
    }
}

void TfmBusTest::FlashLed(QLabel* Image)
{
    // An indicator lit while the window is hidden would stay lit, because FormHide has already
    // stopped its timer.
    if (!isVisible())
        return; // a late answer after closing lights nothing
    if (Image == imgEthTx || Image == imgCANTx) {
        imgEthTx->show();
        imgCANTx->show();
        EthTxTimer->start();
    } else if (Image == imgEthRx) {
        imgEthRx->show();
        EthRxTimer->start();
    } else if (Image == imgCANRx) {
        imgCANRx->show();
        CANRxTimer->start();
    }
}

void TfmBusTest::UpdateQuality()
{
    ShowFigures(fMeter->BusQuality(), fMeter->EthQuality(), fMeter->EthSpeed(), true);
    fModel->Refresh();
    update();
    // Sent after the labels and table have taken the new values. The gauge repaints later, from
    // the queued update.
    emit Updated();
}

void TfmBusTest::ShowFigures(double BusQuality, int32_t EthQuality, int32_t EthSpeed, bool Measured)
{
    lblBusQuality->setText(QString::fromStdString(PercentText(BusQuality)));
    lblEthQuality->setText(QStringLiteral("%1%").arg(EthQuality));
    lblEthQuality->adjustSize();
    // Before the first cycle ends there is no Ethernet figure to judge: the lamp stays dark.
    imgEthQuality->setPixmap(Measured ? LampPixmap(EthQualityLamp(EthQuality)) : fLEDGray);
    lblOBusRxCount->setText(QStringLiteral("%1 msg/s").arg(EthSpeed));
    lblOBusRxCount->adjustSize();
}

void TfmBusTest::paintEvent(QPaintEvent*)
{
    QPainter canvas(this);
    FormPaint(canvas);
}

void TfmBusTest::FormPaint(QPainter& Canvas)
{
    // Drawing order: the back picture, then the needle, then the front picture, which lies over
    // the needle's base.
    Canvas.drawPixmap(GaugeOrigin, g_back);
    DrawGaugeNeedle(GaugePivot.x(), GaugePivot.y(), NeedleLength, Canvas, GaugeNeedleAngle(fMeter->BusQuality()));
    Canvas.drawPixmap(GaugeOrigin, g_front);
}

void TfmBusTest::DrawGaugeNeedle(int X, int Y, int Length, QPainter& Canvas, double Angle)
{
    Canvas.save();
    Canvas.setRenderHint(QPainter::Antialiasing, true);
    // Any transform the painter already had is dropped, so X and Y are window coordinates.
    Canvas.resetTransform();
    Canvas.translate(X, Y);
    Canvas.rotate(Angle); // clockwise on the screen
    QPen shadow(QColor(0, 0, 0, 0x77), 3.0);
    shadow.setCapStyle(Qt::FlatCap);
    Canvas.setPen(shadow);
    // The needle points along negative x, so angle 0 points left of the pivot. The shadow is drawn
    // first, 1 px wider and 1 px longer, so it shows as an outline around the red line.
    Canvas.drawLine(QPointF(0, 0), QPointF(-Length - 1, 0));
    QPen needle(QColor(0xC5, 0, 0), 2.0);
    needle.setCapStyle(Qt::FlatCap);
    Canvas.setPen(needle);
    Canvas.drawLine(QPointF(0, 0), QPointF(-Length, 0));
    Canvas.restore();
}

void TfmBusTest::DrawTwoToneText(QPainter& Canvas, int X, int Y, const QRect& BarRect, const QString& Text)
{
    const QFontMetrics metrics(Canvas.font());
    const QRect place(X, Y, metrics.horizontalAdvance(Text) + 1, metrics.height());
    Canvas.save();
    Canvas.setBackgroundMode(Qt::TransparentMode);
    Canvas.setPen(Qt::black);
    // The text is drawn twice: once in black in full, then in white clipped to the bar. If the bar
    // covers the first half of "50%", that half reads white on green and the rest black.
    Canvas.drawText(place, Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, Text);
    // This clip intersects any clip already set, such as the cell clip in PaintQuality.
    Canvas.setClipRect(BarRect, Qt::IntersectClip);
    Canvas.setPen(Qt::white);
    Canvas.drawText(place, Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip, Text);
    Canvas.restore();
}

// ---- the main window's action ----

int ExecuteBusTest(QWidget* Parent, TWorkflowSession& Session)
{
    // A busy session returns 0 without opening the window.
    if (Session.Busy())
        return 0;
    // The window borrows the table's records: the list must forget them, never free them, on
    // every way out of here.
    TMBXDeviceList modules;
    struct TForget {
        TMBXDeviceList& List;
        // The destructor runs on every return, including when exec throws, and empties the list
        // without freeing records that belong to the session.
        ~TForget() { List.ClearWithoutFreeing(); }
    } forget{modules};
    std::unique_ptr<TBusQualityMeter> meter = StartBusTest(Session); // disconnects the module communicator
    if (!meter)
        return 0;
    // Measuring starts again in FormShow, with the list built below.
    meter->Stop(); // the window measures while it is shown
    for (TMBXDevice* device : Session.Modules().List())
        if (Session.Checked(device))
            modules.Add(device);
    TfmBusTest window(std::move(meter), Parent);
    // The list and the window are both locals, and the window is used only inside exec. The
    // pointer therefore stays valid for as long as the window uses it.
    window.MBXModules = &modules;
    // Returns exec's result: mrClose for the button, Esc and the close box.
    return window.exec();
}
