// Draws the desktop program's pictures and writes them as PNG files: the five status lamps, the
// logo, the About box background and the two arrow glyphs of the move buttons. Everything is drawn
// here from shapes and the system's sans font, so the pictures are our own and can be redrawn.
//
// Usage: korvo-mkpictures OUTPUT-FOLDER   (the pictures target writes into src/app/resources)
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>

namespace {

QImage NewImage(int Width, int Height, const QColor& Fill)
{
    QImage image(Width, Height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Fill);
    return image;
}

bool Save(const QImage& Image, const QString& Folder, const QString& Name)
{
    const QString path = QDir(Folder).filePath(Name);
    if (!Image.save(path, "PNG")) {
        std::fprintf(stderr, "mkpictures: cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

// A round panel lamp: a dark bezel, a lens lit from the centre with a darker rim, and a small
// reflection at the top left, as the lamps on a control cabinet look.
void DrawLamp(QPainter& P, const QPointF& Centre, qreal Radius, const QColor& Base)
{
    P.setPen(Qt::NoPen);
    QLinearGradient bezel(Centre.x(), Centre.y() - Radius, Centre.x(), Centre.y() + Radius);
    bezel.setColorAt(0, QColor(70, 70, 70));
    bezel.setColorAt(1, QColor(175, 175, 175));
    P.setBrush(bezel);
    P.drawEllipse(Centre, Radius, Radius);

    const qreal lens = Radius - 1.2;
    QRadialGradient glow(Centre + QPointF(-lens * 0.25, -lens * 0.25), lens * 1.25);
    glow.setColorAt(0, Base.lighter(165));
    glow.setColorAt(0.55, Base);
    glow.setColorAt(1, Base.darker(190));
    P.setBrush(glow);
    P.drawEllipse(Centre, lens, lens);

    QRadialGradient shine(Centre + QPointF(-lens * 0.35, -lens * 0.45), lens * 0.55);
    shine.setColorAt(0, QColor(255, 255, 255, 220));
    shine.setColorAt(1, QColor(255, 255, 255, 0));
    P.setBrush(shine);
    P.drawEllipse(Centre + QPointF(-lens * 0.3, -lens * 0.4), lens * 0.55, lens * 0.42);
}

// The lamp colours in the order of the lamp list: grey, green, red, yellow, orange.
const QColor LampColours[5] = {QColor(150, 150, 150), QColor(30, 185, 60), QColor(220, 30, 30),
                               QColor(245, 205, 0), QColor(250, 135, 0)};

bool WriteLamps(const QString& Folder)
{
    for (int i = 0; i < 5; ++i) {
        QImage image = NewImage(16, 16, Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        DrawLamp(p, QPointF(8, 8), 7.3, LampColours[i]);
        p.end();
        if (!Save(image, Folder, QStringLiteral("ilLeds_%1.png").arg(i)))
            return false;
    }
    return true;
}

const QColor Navy(28, 62, 118);
const QColor Accent(240, 130, 20);

// The mark: a blue tile with three module slots, the middle one with a lit lamp.
void DrawMark(QPainter& P, const QRectF& R)
{
    QLinearGradient tile(R.topLeft(), R.bottomRight());
    tile.setColorAt(0, Navy.lighter(150));
    tile.setColorAt(1, Navy);
    P.setPen(Qt::NoPen);
    P.setBrush(tile);
    P.drawRoundedRect(R, R.width() * 0.18, R.width() * 0.18);
    const qreal slotW = R.width() * 0.18, gap = R.width() * 0.1;
    qreal x = R.left() + (R.width() - 3 * slotW - 2 * gap) / 2;
    for (int i = 0; i < 3; ++i, x += slotW + gap) {
        P.setBrush(QColor(255, 255, 255, 230));
        P.drawRoundedRect(QRectF(x, R.top() + R.height() * 0.2, slotW, R.height() * 0.6), 1, 1);
    }
    P.setBrush(Accent);
    P.drawEllipse(QPointF(R.center().x(), R.top() + R.height() * 0.34), slotW * 0.5, slotW * 0.5);
}

bool WriteLogo(const QString& Folder)
{
    QImage image = NewImage(111, 26, Qt::transparent);
    QPainter p(&image);
    p.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    DrawMark(p, QRectF(2, 2, 22, 22));

    QFont name(QStringLiteral("DejaVu Sans"));
    name.setPixelSize(13);
    name.setBold(true);
    p.setFont(name);
    p.setPen(Navy);
    p.drawText(QPointF(29, 13), QStringLiteral("Korvo"));
    const qreal korvoW = QFontMetricsF(name).horizontalAdvance(QStringLiteral("Korvo"));
    p.setPen(Accent);
    p.drawText(QPointF(29 + korvoW + 1, 13), QStringLiteral("MBX"));

    QFont sub(QStringLiteral("DejaVu Sans"));
    sub.setPixelSize(8);
    sub.setLetterSpacing(QFont::AbsoluteSpacing, 1.6);
    p.setFont(sub);
    p.setPen(QColor(90, 90, 90));
    p.drawText(QPointF(30, 23), QStringLiteral("MANAGER"));
    p.end();
    return Save(image, Folder, QStringLiteral("logo.png"));
}

// One module housing as it sits on a DIN rail: grey case, terminal screws at top and bottom, a
// front label and two lamps.
void DrawModule(QPainter& P, const QRectF& R, int LampA, int LampB)
{
    QLinearGradient body(R.topLeft(), R.topRight());
    body.setColorAt(0, QColor(236, 238, 242));
    body.setColorAt(1, QColor(196, 201, 210));
    P.setPen(QPen(QColor(120, 128, 140), 1));
    P.setBrush(body);
    P.drawRoundedRect(R, 3, 3);
    P.setPen(Qt::NoPen);
    for (int row = 0; row < 2; ++row) {
        const qreal y = row == 0 ? R.top() + 9 : R.bottom() - 9;
        for (int i = 0; i < 3; ++i) {
            const QPointF c(R.left() + R.width() * (i + 1) / 4.0, y);
            P.setBrush(QColor(95, 100, 110));
            P.drawEllipse(c, 3.2, 3.2);
            P.setBrush(QColor(200, 204, 210));
            P.drawRect(QRectF(c.x() - 2.4, c.y() - 0.5, 4.8, 1.0));
        }
    }
    P.setBrush(QColor(60, 66, 78));
    P.drawRoundedRect(QRectF(R.left() + 5, R.top() + 24, R.width() - 10, 30), 2, 2);
    P.setBrush(QColor(255, 255, 255, 150));
    for (int i = 0; i < 3; ++i)
        P.drawRect(QRectF(R.left() + 9, R.top() + 30 + i * 7, R.width() * (i == 1 ? 0.35 : 0.5), 2));
    DrawLamp(P, QPointF(R.left() + R.width() * 0.33, R.top() + 66), 4.2, LampColours[LampA]);
    DrawLamp(P, QPointF(R.left() + R.width() * 0.67, R.top() + 66), 4.2, LampColours[LampB]);
}

// Thin traces with pads, as on a circuit board, faint over the blue field.
void DrawTraces(QPainter& P)
{
    P.setPen(QPen(QColor(255, 255, 255, 40), 1.4));
    P.setBrush(Qt::NoBrush);
    const QPointF paths[][3] = {{{0, 30}, {60, 30}, {80, 50}},  {{0, 215}, {70, 215}, {95, 235}},
                                {{112, 0}, {112, 22}, {126, 36}}, {{10, 0}, {10, 12}, {30, 32}},
                                {{0, 238}, {40, 238}, {52, 250}}};
    for (const auto& path : paths) {
        P.drawPolyline(path, 3);
        P.setBrush(QColor(255, 255, 255, 55));
        P.drawEllipse(path[2], 2.6, 2.6);
        P.setBrush(Qt::NoBrush);
    }
}

bool WriteAboutBackground(const QString& Folder)
{
    QImage image = NewImage(458, 253, Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QPainterPath field;
    field.moveTo(0, 0);
    field.lineTo(150, 0);
    field.cubicTo(118, 80, 168, 170, 118, 253);
    field.lineTo(0, 253);
    field.closeSubpath();
    QLinearGradient blue(0, 0, 200, 253);
    blue.setColorAt(0, Navy.lighter(135));
    blue.setColorAt(1, Navy.darker(115));
    p.setPen(Qt::NoPen);
    p.setBrush(blue);
    p.drawPath(field);

    QPainterPath edge;
    edge.moveTo(157, 0);
    edge.cubicTo(125, 80, 175, 170, 125, 253);
    p.setPen(QPen(Accent, 3));
    p.setBrush(Qt::NoBrush);
    p.drawPath(edge);

    DrawTraces(p);

    // A DIN rail with three modules on it.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(170, 176, 186));
    p.drawRect(QRectF(8, 121, 128, 12));
    p.setBrush(QColor(130, 136, 146));
    p.drawRect(QRectF(8, 124, 128, 6));
    DrawModule(p, QRectF(16, 72, 34, 108), 1, 0);
    DrawModule(p, QRectF(54, 72, 34, 108), 1, 3);
    DrawModule(p, QRectF(92, 72, 34, 108), 4, 1);

    // A light rule under the text area and the bottom band.
    p.setPen(QPen(QColor(225, 228, 234), 1));
    p.drawLine(QPointF(260, 103.5), QPointF(442, 103.5));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(238, 241, 246));
    p.drawRect(QRectF(0, 247, 458, 6));
    p.end();
    return Save(image, Folder, QStringLiteral("about.png"));
}

// An arrow of the move buttons: a head and a shaft, pointing up (or down when Down is true).
bool WriteArrow(const QString& Folder, bool Down)
{
    QImage image = NewImage(16, 16, Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (Down) {
        p.translate(0, 16);
        p.scale(1, -1);
    }
    QPainterPath arrow;
    arrow.moveTo(8, 1.5);
    arrow.lineTo(14.5, 8.5);
    arrow.lineTo(10.5, 8.5);
    arrow.lineTo(10.5, 14.5);
    arrow.lineTo(5.5, 14.5);
    arrow.lineTo(5.5, 8.5);
    arrow.lineTo(1.5, 8.5);
    arrow.closeSubpath();
    QLinearGradient fill(0, 1.5, 0, 14.5);
    fill.setColorAt(0, Navy.lighter(160));
    fill.setColorAt(1, Navy);
    p.setPen(QPen(Navy.darker(130), 1));
    p.setBrush(fill);
    p.drawPath(arrow);
    p.end();
    return Save(image, Folder, Down ? QStringLiteral("arrow_down.png") : QStringLiteral("arrow_up.png"));
}

} // namespace

int main(int argc, char** argv)
{
    // Drawing needs a GUI application for its fonts, never a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: korvo-mkpictures OUTPUT-FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "mkpictures: cannot create %s\n", argv[1]);
        return 1;
    }
    const bool ok = WriteLamps(folder) && WriteLogo(folder) && WriteAboutBackground(folder) &&
                    WriteArrow(folder, false) && WriteArrow(folder, true);
    return ok ? 0 : 1;
}
