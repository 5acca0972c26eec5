// Draws the Bus quality window's pictures: the gauge face and its front (hub and glass), the four
// 16 x 16 lamps, and the traffic indicator panel with its transmit and receive lamps.
//   korvo-mkgauge FOLDER     (the build target "gauge-pictures" writes into src/app/resources)
// The gauge's pivot is at (99, 114) of its 197 x 163 pictures; the needle (87 pixels, drawn by the
// window) sweeps 90 degrees, from up-left at 0 % to up-right at 100 %.
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>
#include <cstdio>
#include <functional>

namespace {

constexpr double Pi = 3.14159265358979323846;
// The back and front pictures share this size and the pivot below, so the window can stack them
// with the needle in between and have all three line up.
const QSize GaugeSize(197, 163);
const QPointF Pivot(99, 114);
// DrawFace fills this rectangle and DrawGlass clips to the same rounded rectangle, so a change
// here moves both together. The .5 edges put a 1-pixel pen on whole pixels.
const QRectF FaceRect(7.5, 7.5, 182, 148);

// DrawLamp uses Light at the lens's bright spot, Base from 45 % of its radius, and Dark at its
// rim.
struct TLampColours {
    QColor Light, Base, Dark;
};
const TLampColours Red{QColor(0xff, 0xa0, 0x90), QColor(0xe0, 0x22, 0x1a), QColor(0x70, 0x08, 0x05)};
const TLampColours Green{QColor(0xc4, 0xff, 0xa8), QColor(0x2e, 0xbe, 0x2e), QColor(0x0a, 0x52, 0x0a)};
const TLampColours Yellow{QColor(0xff, 0xf7, 0xb0), QColor(0xf2, 0xc4, 0x18), QColor(0x86, 0x60, 0x00)};
const TLampColours Gray{QColor(0xea, 0xea, 0xea), QColor(0x9c, 0x9c, 0x9c), QColor(0x4c, 0x4c, 0x4c)};
const TLampColours Amber{QColor(0xff, 0xe4, 0xa0), QColor(0xff, 0x9c, 0x10), QColor(0x9a, 0x50, 0x00)};

// Every picture starts fully transparent, so anything left unpainted shows the window behind it.
// Save converts the premultiplied pixels to plain ARGB32 before writing.
QImage Blank(QSize Size)
{
    QImage image(Size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

QFont Font(int PixelSize, bool Bold)
{
    // The size is set in pixels rather than points, so text has the same size in the picture
    // whatever DPI the offscreen platform reports.
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(PixelSize);
    f.setBold(Bold);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

// Where the needle points at Percent, Radius pixels from the pivot.
QPointF ScalePoint(double Percent, double Radius)
{
    // The angle runs from 45 degrees at 0 % through 90 at 50 % to 135 at 100 %. Both terms are
    // negated because image y grows downward. For example, 100 % at radius 75 gives a = 135
    // degrees and the point (99 + 53.0, 114 - 53.0) = (152.0, 61.0), up and to the right.
    const double a = (45.0 + Percent * 0.9) * Pi / 180.0;
    return Pivot + QPointF(-std::cos(a) * Radius, -std::sin(a) * Radius);
}

void CentredText(QPainter& P, QPointF Centre, const QString& Text)
{
    // The box is exactly as wide as the text's advance and as tall as the font's line height,
    // centred on Centre. The text's line box is centred there, not its visible glyphs.
    const QFontMetricsF m(P.font());
    const QRectF box(Centre.x() - m.horizontalAdvance(Text) / 2, Centre.y() - m.height() / 2,
                     m.horizontalAdvance(Text), m.height());
    P.drawText(box, Qt::AlignCenter, Text);
}

// ---- lamps ----

// A lens of radius R at Centre in a dark bezel ring, lit or dull by its colours.
void DrawLamp(QPainter& P, QPointF Centre, double R, const TLampColours& C)
{
    // The ring's gradient runs diagonally from dark at the top left to light at the bottom right.
    // It is drawn 1.4 px larger than the lens, and the lens painted over it leaves a 1.4 px rim,
    // so the ring must come first.
    QLinearGradient ring(Centre - QPointF(R, R), Centre + QPointF(R, R));
    ring.setColorAt(0, QColor(0x30, 0x30, 0x30));
    ring.setColorAt(1, QColor(0xb0, 0xb0, 0xb0));
    P.setPen(QPen(QColor(0x1a, 0x1a, 0x1a, 200), 0.8));
    P.setBrush(ring);
    P.drawEllipse(Centre, R + 1.4, R + 1.4);
    // The focal point is moved up and left, which puts the Light spot off centre toward the
    // reflection.
    QRadialGradient lens(Centre, R, Centre - QPointF(R * 0.35, R * 0.4));
    lens.setColorAt(0, C.Light);
    lens.setColorAt(0.45, C.Base);
    lens.setColorAt(1, C.Dark);
    P.setPen(Qt::NoPen);
    P.setBrush(lens);
    P.drawEllipse(Centre, R, R);
    // The reflection is an ellipse, 0.55 R wide and 0.42 R high, centred on its own gradient so it
    // fades out toward its edge.
    QRadialGradient shine(Centre - QPointF(R * 0.3, R * 0.45), R * 0.55);
    shine.setColorAt(0, QColor(255, 255, 255, 210));
    shine.setColorAt(1, QColor(255, 255, 255, 0));
    P.setBrush(shine);
    P.drawEllipse(Centre - QPointF(R * 0.3, R * 0.45), R * 0.55, R * 0.42);
}

QImage Lamp16(const TLampColours& C)
{
    QImage image = Blank(QSize(16, 16));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // A lens of 5.6 plus the 1.4 ring and half the 0.8 pen reaches 7.4 px from (8, 8), inside the
    // 16 x 16 picture.
    DrawLamp(p, QPointF(8, 8), 5.6, C);
    return image;
}

// A lit lamp with its glow, for an indicator picture of 36 x 36.
QImage Indicator(QPointF Centre, const TLampColours& C)
{
    QImage image = Blank(QSize(36, 36));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The glow holds alpha 170 out to 35 % of its 15 px radius, then fades to nothing at its edge.
    // The lamp is drawn over its centre.
    QRadialGradient glow(Centre, 15);
    QColor inner = C.Base;
    inner.setAlpha(170);
    QColor outer = C.Base;
    outer.setAlpha(0);
    glow.setColorAt(0, inner);
    glow.setColorAt(0.35, inner);
    glow.setColorAt(1, outer);
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(Centre, 15, 15);
    DrawLamp(p, Centre, 5.5, C);
    return image;
}

// ---- indicator panel ----

void Screw(QPainter& P, QPointF Centre)
{
    QRadialGradient head(Centre - QPointF(0.8, 0.8), 3.2);
    head.setColorAt(0, QColor(0xd8, 0xdc, 0xe0));
    head.setColorAt(1, QColor(0x50, 0x55, 0x5c));
    P.setPen(QPen(QColor(0x0c, 0x0d, 0x10), 0.6));
    P.setBrush(head);
    P.drawEllipse(Centre, 2.6, 2.6);
    P.setPen(QPen(QColor(0x25, 0x28, 0x2c), 0.9));
    // The screw slot is a short diagonal line through the head.
    P.drawLine(Centre + QPointF(-1.7, 1.0), Centre + QPointF(1.7, -1.0));
}

QImage IndicatorPanel()
{
    QImage image = Blank(QSize(220, 62));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The plate grows darker from top to bottom. The faint white line just below its top edge
    // gives it a lit upper rim.
    QLinearGradient plate(0, 0, 0, 62);
    plate.setColorAt(0, QColor(0x4a, 0x50, 0x58));
    plate.setColorAt(1, QColor(0x1c, 0x1f, 0x23));
    p.setPen(QPen(QColor(0x0e, 0x10, 0x12), 1));
    p.setBrush(plate);
    p.drawRoundedRect(QRectF(0.5, 0.5, 219, 61), 6, 6);
    p.setPen(QPen(QColor(255, 255, 255, 50), 1));
    p.drawLine(QPointF(6, 1.5), QPointF(214, 1.5));
    for (QPointF s : {QPointF(7, 7), QPointF(213, 7), QPointF(7, 55), QPointF(213, 55)})
        Screw(p, s);
    const QColor engraved(0xc8, 0xcd, 0xd4);
    p.setFont(Font(10, true));
    p.setPen(engraved);
    // The bold labels mark two rows, TX at y 13 and RX at y 49, and two columns, ETH at x 80 and
    // CAN at x 156. The dull lamps below sit where each row meets each column.
    CentredText(p, QPointF(36, 13), QStringLiteral("TX"));
    CentredText(p, QPointF(36, 49), QStringLiteral("RX"));
    CentredText(p, QPointF(80, 31), QStringLiteral("ETH"));
    CentredText(p, QPointF(156, 31), QStringLiteral("CAN"));
    // Dark sockets where the indicator lamps light.
    const TLampColours offAmber{QColor(0x7a, 0x5a, 0x2a), QColor(0x4a, 0x32, 0x10), QColor(0x1e, 0x14, 0x06)};
    const TLampColours offGreen{QColor(0x3a, 0x6a, 0x3a), QColor(0x16, 0x3a, 0x16), QColor(0x06, 0x16, 0x06)};
    for (double x : {80.0, 156.0}) {
        DrawLamp(p, QPointF(x, 13), 5.5, offAmber);
        DrawLamp(p, QPointF(x, 49), 5.5, offGreen);
    }
    return image;
}

// ---- gauge ----

void DrawBezel(QPainter& P)
{
    // Three surfaces are drawn, each over the last. The outer rounded rectangle comes first, then
    // a chamfer inset by 4 px, and DrawFace later covers all but a ring of the chamfer with the
    // face inset by 7.5 px.
    QLinearGradient outer(0, 0, 0, GaugeSize.height());
    outer.setColorAt(0, QColor(0x6a, 0x70, 0x78));
    outer.setColorAt(0.5, QColor(0x34, 0x38, 0x3e));
    outer.setColorAt(1, QColor(0x16, 0x18, 0x1b));
    P.setPen(QPen(QColor(0x0a, 0x0b, 0x0d), 1));
    P.setBrush(outer);
    P.drawRoundedRect(QRectF(0.5, 0.5, GaugeSize.width() - 1, GaugeSize.height() - 1), 16, 16);
    // The chamfer into the face: light from above, so its lower edge is lit.
    QLinearGradient chamfer(0, 4, 0, GaugeSize.height() - 4);
    chamfer.setColorAt(0, QColor(0x1c, 0x1e, 0x22));
    chamfer.setColorAt(1, QColor(0x9a, 0xa0, 0xa8));
    P.setPen(Qt::NoPen);
    P.setBrush(chamfer);
    P.drawRoundedRect(QRectF(4, 4, GaugeSize.width() - 8, GaugeSize.height() - 8), 13, 13);
    for (QPointF s : {QPointF(11, 11), QPointF(186, 11), QPointF(11, 152), QPointF(186, 152)})
        Screw(P, s);
}

void DrawFace(QPainter& P)
{
    QRadialGradient face(QPointF(99, 55), 150);
    face.setColorAt(0, QColor(0xfd, 0xfb, 0xf3));
    face.setColorAt(0.6, QColor(0xf1, 0xec, 0xdc));
    face.setColorAt(1, QColor(0xd8, 0xd1, 0xbc));
    P.setPen(QPen(QColor(0x20, 0x22, 0x26), 1));
    P.setBrush(face);
    P.drawRoundedRect(FaceRect, 10, 10);
}

void DrawBand(QPainter& P, double From, double To, const QColor& Colour)
{
    QPainterPath path;
    path.moveTo(ScalePoint(From, 71));
    // The arc is built from points 0.25 % apart. The small tolerance makes sure the To point
    // itself is reached even if the additions round a little low.
    for (double p = From; p <= To + 1e-9; p += 0.25)
        path.lineTo(ScalePoint(p, 71));
    // Flat caps stop each band at its exact end, so bands that meet at 60 % and 80 % neither
    // overlap nor leave a gap. The 5 px pen at radius 71 spans 68.5 to 73.5, just inside the scale
    // line at 75.
    P.setPen(QPen(Colour, 5, Qt::SolidLine, Qt::FlatCap));
    P.setBrush(Qt::NoBrush);
    P.drawPath(path);
}

void DrawScale(QPainter& P)
{
    DrawBand(P, 0, 60, QColor(0xcc, 0x2a, 0x20));
    DrawBand(P, 60, 80, QColor(0xe6, 0xb0, 0x10));
    DrawBand(P, 80, 100, QColor(0x2a, 0x96, 0x2a));
    const QColor ink(0x1e, 0x1e, 0x20);
    QPainterPath arc;
    arc.moveTo(ScalePoint(0, 75));
    for (double p = 0; p <= 100.001; p += 0.25)
        arc.lineTo(ScalePoint(p, 75));
    P.setPen(QPen(ink, 1.0));
    P.drawPath(arc);
    // Ticks come every 5 % and point outward from the line at 75. Those at multiples of 10 are
    // heavier and run to 87, the others to 82.
    for (int p = 0; p <= 100; p += 5) {
        const bool major = p % 10 == 0;
        P.setPen(QPen(ink, major ? 1.8 : 1.0, Qt::SolidLine, Qt::FlatCap));
        P.drawLine(ScalePoint(p, 75), ScalePoint(p, major ? 87 : 82));
    }
    P.setFont(Font(10, true));
    P.setPen(ink);
    // The numbers sit every 20 % at radius 97, beyond the ends of the longest ticks.
    for (int p = 0; p <= 100; p += 20)
        CentredText(P, ScalePoint(p, 97), QString::number(p));
}

void DrawLegend(QPainter& P)
{
    const QColor ink(0x2a, 0x2a, 0x2e);
    P.setPen(ink);
    P.setFont(Font(15, true));
    // All legend lines are centred on x 99, the pivot's column.
    CentredText(P, QPointF(99, 74), QStringLiteral("CAN"));
    P.setFont(Font(11, false));
    CentredText(P, QPointF(99, 91), QStringLiteral("%"));
    P.setFont(Font(8, true));
    P.setPen(QColor(0x5a, 0x58, 0x50));
    CentredText(P, QPointF(99, 141), QStringLiteral("MBX BUS QUALITY"));
}

QImage GaugeBack()
{
    QImage image = Blank(GaugeSize);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The order matters, because each step paints over the last: bezel, then face, then scale,
    // then legend.
    DrawBezel(p);
    DrawFace(p);
    DrawScale(p);
    DrawLegend(p);
    return image;
}

void DrawHub(QPainter& P)
{
    P.setPen(Qt::NoPen);
    P.setBrush(QColor(0, 0, 0, 70));
    // A translucent disc offset down and right acts as the hub's shadow, before the hub is drawn
    // over it.
    P.drawEllipse(Pivot + QPointF(1.2, 2.0), 9.5, 9.5);
    QRadialGradient hub(Pivot - QPointF(3, 3), 12);
    hub.setColorAt(0, QColor(0x8a, 0x90, 0x98));
    hub.setColorAt(0.5, QColor(0x3a, 0x3e, 0x44));
    hub.setColorAt(1, QColor(0x10, 0x11, 0x13));
    P.setPen(QPen(QColor(0x08, 0x09, 0x0a), 0.8));
    P.setBrush(hub);
    P.drawEllipse(Pivot, 9, 9);
    P.setPen(Qt::NoPen);
    P.setBrush(QColor(0xc5, 0x00, 0x00));
    P.drawEllipse(Pivot, 2.4, 2.4);
}

void DrawGlass(QPainter& P)
{
    QPainterPath face;
    face.addRoundedRect(FaceRect, 10, 10);
    // The clip keeps the gloss and shadow inside the face. The restore call at the end removes the
    // clip again.
    P.save();
    P.setClipPath(face);
    // A soft reflection across the upper face, as from a window above the instrument.
    QPainterPath gloss;
    gloss.moveTo(FaceRect.topLeft());
    gloss.lineTo(FaceRect.topRight());
    gloss.lineTo(FaceRect.right(), 38);
    gloss.quadTo(99, 70, FaceRect.left(), 52);
    gloss.closeSubpath();
    QLinearGradient shine(0, FaceRect.top(), 0, 66);
    shine.setColorAt(0, QColor(255, 255, 255, 95));
    shine.setColorAt(1, QColor(255, 255, 255, 8));
    P.setPen(Qt::NoPen);
    P.setBrush(shine);
    P.drawPath(gloss);
    // The bezel's shadow on the face, over the needle too.
    for (int i = 0; i < 4; ++i) {
        P.setPen(QPen(QColor(0, 0, 0, 46 - i * 11), 1));
        P.setBrush(Qt::NoBrush);
        // These are four rings, each fainter than the last (alpha 46, 35, 24, 13). Their top, left
        // and right edges move in by i + 0.5, but the bottom moves in only by i * 0.3, so the
        // shadow is deepest along the top. For i = 3 the adjustment is (3.5, 3.5, -3.5, -0.9).
        P.drawRoundedRect(FaceRect.adjusted(i + 0.5, i + 0.5, -i - 0.5, -i * 0.3), 10 - i, 10 - i);
    }
    P.restore();
}

QImage GaugeFront()
{
    QImage image = Blank(GaugeSize);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The hub is drawn after the glass, so the reflection and shadow never darken it.
    DrawGlass(p);
    DrawHub(p);
    return image;
}

bool Save(const QDir& Folder, const char* Name, const QImage& Image)
{
    const QString path = Folder.filePath(QStringLiteral("%1.png").arg(QLatin1String(Name)));
    // Plain ARGB32 is written instead of the premultiplied working format. A failed save is
    // reported on stderr, and a good one prints its path on stdout.
    if (!Image.convertToFormat(QImage::Format_ARGB32).save(path, "PNG")) {
        std::fprintf(stderr, "korvo-mkgauge: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The arguments are checked before any Qt object exists. A wrong count exits with 2, while a
    // missing folder or failed save exits with 1.
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvo-mkgauge FOLDER\n");
        return 2;
    }
    // The offscreen platform is forced only when the variable is unset or empty, so a platform
    // already chosen in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen"); // no display needed to draw into images
    // QGuiApplication must exist before QPainter can use fonts.
    QGuiApplication app(argc, argv);
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    // The folder is not created here, so it must already exist.
    if (!folder.exists()) {
        std::fprintf(stderr, "korvo-mkgauge: no folder %s\n", argv[1]);
        return 1;
    }
    bool ok = Save(folder, "GAUGE_BACK", GaugeBack());
    // Save is called before "&& ok", so every picture is still attempted after an earlier one
    // fails, and any single failure makes the exit status 1.
    ok = Save(folder, "GAUGE_FRONT", GaugeFront()) && ok;
    ok = Save(folder, "LED_RED", Lamp16(Red)) && ok;
    ok = Save(folder, "LED_GRAY", Lamp16(Gray)) && ok;
    ok = Save(folder, "LED_GREEN", Lamp16(Green)) && ok;
    ok = Save(folder, "LED_YELLOW", Lamp16(Yellow)) && ok;
    ok = Save(folder, "INDICATOR_PANEL", IndicatorPanel()) && ok;
    ok = Save(folder, "INDICATOR_TX", Indicator(QPointF(18, 13), Amber)) && ok;
    ok = Save(folder, "INDICATOR_RX", Indicator(QPointF(18, 23), Green)) && ok;
    return ok ? 0 : 1;
}
