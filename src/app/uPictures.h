// The program's pictures, kept as PNG resources (drawn by tools/mkpictures).
#pragma once

#include <QIcon>
#include <QPixmap>

// The status lamps in list order: 0 grey, 1 green, 2 red, 3 yellow, 4 orange; 16 x 16 with
// transparency. An index outside 0..4 gives an empty picture.
QPixmap LedPicture(int Index);
inline constexpr int LedCount = 5;
// The logo at the top right of the main window, 111 x 26, transparent around the drawing.
QPixmap LogoPicture();
// The About box background, 458 x 253.
QPixmap AboutBackground();
// The glyphs of the move up / move down buttons, 16 x 16.
QIcon ArrowUpIcon();
QIcon ArrowDownIcon();
