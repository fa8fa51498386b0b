#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QLocale>
#include <QPixmap>
#include <QString>

class QDateTime;
class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace tarvio::ui {

// The named colours, fonts and symbol images every view draws with. Main thread only (the
// pixmaps are cached per symbol, size and colour).
namespace UiStyle {

// The standard named colours.
QColor blue();
QColor green();
QColor orange();
QColor red();
QColor teal();
QColor indigo();
QColor purple();
QColor mint();
QColor gray();
// The highlight colour of the current palette.
QColor accent();
// Text colours of the current palette: primary, secondary (dimmed), tertiary (more dimmed).
QColor label();
QColor secondaryLabel();
QColor tertiaryLabel();
// Backgrounds of the current palette: the window, a control (fields, cards), a separator line.
QColor windowBackground();
QColor controlBackground();
QColor separator();
// The ring drawn around the control that has the keyboard, filled or not, in either theme.
QColor focusRing();
// `color` at `opacity` (0 to 1).
QColor withOpacity(QColor color, double opacity);

// The application font at `pixelSize` and `weight`.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);
QFont monospaceFont(int pixelSize, QFont::Weight weight = QFont::Normal);

// A symbol (the names the views use, such as "gearshape" or "trash") as an icon: the desktop
// theme's icon of the matching freedesktop name when the theme has one and no colour is asked
// for, else the shipped image drawn in `color` (the palette's text colour when invalid).
QIcon symbolIcon(const QString &symbol, const QColor &color = {});
// The shipped image of `symbol`, `size` device-independent pixels square, drawn in `color`;
// its cut-outs (the cross of "xmark.circle.fill") are transparent, so they show what lies below
// in either theme. Null when the image is missing or cannot be read.
QPixmap symbolPixmap(const QString &symbol, int size, const QColor &color, qreal devicePixelRatio = 1.0);
// The freedesktop icon name of a symbol, or "" when the standard icon names have none.
QString freedesktopName(const QString &symbol);

// A one-pixel separator line across (Horizontal) or up and down (Vertical).
QFrame *divider(Qt::Orientation orientation, QWidget *parent = nullptr);
// A label in `font` and `color`.
QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr);
// The sheet header: the title at size 16, semibold, inset 24 sideways, 20 above and 12 below.
QWidget *sheetHeader(const QString &title, QWidget *parent = nullptr);
// The prompts' full-width label button: `text` inset 6 vertically on `tint` at opacity 0.1
// (or, `solid`, on `tint` itself with white text), rounded with radius 6; the whole rounded
// rectangle takes the click.
QPushButton *tintedButton(const QString &text, const QColor &tint, bool solid, QWidget *parent = nullptr);
// The locale of the interface language (not the system's), as its string table names it:
// dates and numbers read in it. English (United States) when the table names none Qt knows.
QLocale interfaceLocale();
// `time` in the interface language's short date and time format, in local time.
QString shortDateTime(const QDateTime &time);
// "rgba(r,g,b,a)" for style sheets.
QString css(const QColor &color);
// Style sheet rules for a slim vertical scroll bar that sits inside a list's card: no arrows, a
// rounded handle in the text colour at low opacity, a transparent track.
QString slimScrollBarCss();
// Gives an alert (a window of its own, which takes no palette from its parent, and whose parts
// a platform theme may colour by their class) the palette of the window it stands over, or the
// application's when it has no parent: in the dark theme it is dark too.
void followWindowPalette(QWidget &alert);

} // namespace UiStyle
} // namespace tarvio::ui
