// The Bus quality window: the live measurement of the checked modules over the controller
// communicator, with the needle gauge of the average CAN quality, a quality bar and lamps per module,
// the Ethernet quality and speed, and indicator lamps that flash for traffic. The measurement itself
// is TBusQualityMeter's; this window only shows it.
#pragma once

#include "operations/BusQualityMeter.h"
#include "presentation/BusQualityView.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QPixmap>
#include <QStyledItemDelegate>

#include <memory>

class QLabel;
class QPushButton;
class QTimer;
class QTreeView;
class TMBXDeviceList;
class TWorkflowSession;

// The module table's rows: the meter's rows, read when drawn.
class TBusTestModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum TColumn : int { bcNo = 0, bcNAD = 1, bcModule = 2, bcQuality = 3, bcBusError = 4, bcCount = 5 };

    explicit TBusTestModel(const TBusQualityMeter& Meter, QObject* Parent = nullptr);
    int rowCount(const QModelIndex& Parent = {}) const override;
    int columnCount(const QModelIndex& Parent = {}) const override;
    QVariant data(const QModelIndex& Index, int Role) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;
    const TBusTestNodeData* Row(int Index) const;
    // The meter's rows were replaced (a new measurement) or have new figures.
    void Reset();
    void Refresh();

private:
    const TBusQualityMeter& fMeter;
};

class TfmBusTest;

// Paints the quality cell (bar, two-tone percentage, lamp) and the bus-error lamp over the cells.
class TBusTestDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    TBusTestDelegate(const TfmBusTest& Window, const TBusTestModel& Model, QObject* Parent);
    void paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;
    QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;

private:
    void PaintQuality(QPainter& Painter, const QRect& Cell, double Quality) const;
    const TfmBusTest& fWindow;
    const TBusTestModel& fModel;
};

class TfmBusTest : public QDialog {
    Q_OBJECT
public:
    // The result when closed by its button, by Esc or by the window's close box.
    static constexpr int mrClose = 11;

    // Takes the meter over the controller communicator (the module communicator disconnected).
    explicit TfmBusTest(std::unique_ptr<TBusQualityMeter> Meter, QWidget* Parent = nullptr);
    ~TfmBusTest() override;

    // The modules to measure, in table order; the list and its records belong to the caller.
    TMBXDeviceList* MBXModules = nullptr;

    const TBusQualityMeter& Meter() const { return *fMeter; }
    const TBusTestModel& Model() const { return *fModel; }
    // The measurement tick or an indicator timer is running.
    bool TimersActive() const;
    // The first row measuring this NAD, or -1.
    int FindRow(int32_t NAD) const;
    const QPixmap& LampPixmap(TQualityLamp Lamp) const;

    // The needle: from the pivot (X, Y), Length pixels long, turned Angle degrees clockwise from
    // pointing left, over a slightly longer and wider translucent shadow; antialiased.
    static void DrawGaugeNeedle(int X, int Y, int Length, QPainter& Canvas, double Angle);
    // Text at (X, Y) (its top left corner) in black, and in white where it lies over the bar.
    static void DrawTwoToneText(QPainter& Canvas, int X, int Y, const QRect& BarRect, const QString& Text);

    QLabel* lblBusQuality = nullptr;
    QLabel* lblEthQuality = nullptr;
    QLabel* imgEthQuality = nullptr;
    QLabel* lblOBusRxCount = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* imgEthTx = nullptr;
    QLabel* imgCANTx = nullptr;
    QLabel* imgEthRx = nullptr;
    QLabel* imgCANRx = nullptr;
    QTreeView* vstModules = nullptr;
    QPushButton* Button1 = nullptr;
    QTimer* EthTxTimer = nullptr;
    QTimer* EthRxTimer = nullptr;
    QTimer* CANRxTimer = nullptr;

signals:
    // The end of a measurement cycle has been shown.
    void Updated();

protected:
    void showEvent(QShowEvent* Event) override;
    void hideEvent(QHideEvent* Event) override;
    void paintEvent(QPaintEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;

public slots:
    void reject() override;

private:
    void FormCreate();
    void CreateControls();
    void CreateTable();
    void CreateIndicators();
    void FormShow();
    void FormHide();
    void FormPaint(QPainter& Canvas);
    void UpdateQuality();
    void ShowFigures(double BusQuality, int32_t EthQuality, int32_t EthSpeed, bool Measured);
    void OnFlash(TBusIndicator Indicator);
    void FlashLed(QLabel* Image);
    QTimer* MakeIndicatorTimer(std::initializer_list<QLabel*> Indicators);

    std::unique_ptr<TBusQualityMeter> fMeter;
    TBusTestModel* fModel = nullptr;
    QPixmap g_back;
    QPixmap g_front;
    QPixmap fLEDRed;
    QPixmap fLEDGray;
    QPixmap fLedGreen;
    QPixmap fLEDYellow;
    QPixmap fIndicatorPanel;
    QPixmap fIndicatorTx;
    QPixmap fIndicatorRx;
};

// The "Bus Quality..." action: disconnects the module communicator, measures the checked modules
// of the session's table in a modal Bus quality window, and afterwards leaves the table as it was
// (its records are only borrowed). Nothing opens while the session is busy. Returns the window's
// result (TfmBusTest::mrClose), 0 when it did not open.
int ExecuteBusTest(QWidget* Parent, TWorkflowSession& Session);
