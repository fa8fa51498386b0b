/*
 * Supplies the colours, fonts, icons and small ready-made widgets that the interface is drawn
 * with. Colours are worked out from the application palette at each call, so whatever stores one,
 * such as a style sheet string or a label's palette, keeps the old theme's colour until it is
 * built again. Icons come from SVG files recoloured in symbolPixmap, whose cache is the one piece
 * of state that changes here. Everything depends on a running QApplication and belongs on the main
 * thread.
 */
#include "ui/widgets/ui_style.h"

#include "storage/app_resource_bundle.h"
#include "storage/localization.h"

#include <QApplication>
#include <QBuffer>
#include <QDateTime>
#include <QImageReader>
#include <QFile>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QHash>
#include <QPainter>
#include <QPalette>

namespace tarvio::ui::UiStyle {
namespace {

// The theme is judged by the window colour itself: a lightness below the middle of 0 to 255 counts
// as dark.
bool isDark() {
    const QPalette palette = QApplication::palette();
    return palette.color(QPalette::Window).lightness() < 128;
}

QColor pick(QColor light, QColor dark) { return isDark() ? dark : light; }

} // namespace

QColor blue() { return pick(QColor(0, 122, 255), QColor(10, 132, 255)); }
QColor green() { return pick(QColor(52, 199, 89), QColor(48, 209, 88)); }
QColor orange() { return pick(QColor(255, 149, 0), QColor(255, 159, 10)); }
QColor red() { return pick(QColor(255, 59, 48), QColor(255, 69, 58)); }
QColor teal() { return pick(QColor(48, 176, 199), QColor(64, 200, 224)); }
QColor indigo() { return pick(QColor(88, 86, 214), QColor(94, 92, 230)); }
QColor purple() { return pick(QColor(175, 82, 222), QColor(191, 90, 242)); }
QColor mint() { return pick(QColor(0, 199, 190), QColor(99, 230, 226)); }
QColor gray() { return pick(QColor(142, 142, 147), QColor(152, 152, 157)); }
QColor accent() { return QApplication::palette().color(QPalette::Highlight); }

QColor label() { return QApplication::palette().color(QPalette::WindowText); }
QColor secondaryLabel() { return withOpacity(label(), 0.6); }
QColor tertiaryLabel() { return withOpacity(label(), 0.35); }
// The text colour: it stands out against the window and against every filled button's colour.
QColor focusRing() { return withOpacity(label(), 0.75); }
QColor windowBackground() { return QApplication::palette().color(QPalette::Window); }
QColor controlBackground() { return QApplication::palette().color(QPalette::Base); }
QColor separator() { return pick(QColor(0, 0, 0, 40), QColor(255, 255, 255, 40)); }

QColor withOpacity(QColor color, double opacity) {
    // Scales the alpha the colour already has instead of replacing it, so calls can be nested:
    // 0.16 and then 0.45 gives about 0.07.
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

QFont font(int pixelSize, QFont::Weight weight) {
    QFont result = QApplication::font();
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    return result;
}

QFont monospaceFont(int pixelSize, QFont::Weight weight) {
    QFont result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    return result;
}

QString freedesktopName(const QString &symbol) {
    static const QHash<QString, QString> names = {
        {QStringLiteral("gearshape"), QStringLiteral("preferences-system")},
        {QStringLiteral("magnifyingglass"), QStringLiteral("edit-find")},
        {QStringLiteral("xmark"), QStringLiteral("window-close")},
        {QStringLiteral("xmark.bin"), QStringLiteral("edit-clear-all")},
        {QStringLiteral("xmark.circle.fill"), QStringLiteral("edit-clear")},
        {QStringLiteral("plus"), QStringLiteral("list-add")},
        {QStringLiteral("play.fill"), QStringLiteral("media-playback-start")},
        {QStringLiteral("play"), QStringLiteral("media-playback-start")},
        {QStringLiteral("pause.fill"), QStringLiteral("media-playback-pause")},
        {QStringLiteral("pause"), QStringLiteral("media-playback-pause")},
        {QStringLiteral("trash"), QStringLiteral("edit-delete")},
        {QStringLiteral("link"), QStringLiteral("insert-link")},
        {QStringLiteral("info.circle"), QStringLiteral("dialog-information")},
        {QStringLiteral("folder"), QStringLiteral("folder")},
        {QStringLiteral("arrow.clockwise"), QStringLiteral("view-refresh")},
        {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("dialog-warning")},
    };
    // A symbol without an entry gives the empty string, which symbolIcon takes to mean that the
    // theme has no counterpart.
    return names.value(symbol);
}

namespace {

// Renders at the target size rather than scaling a bitmap, so edges stay sharp. The buffer points
// into `svg`, which is the function's own copy and so lives until the read is done. A failed read
// gives a null image.
QImage renderSvg(QByteArray svg, int pixels) {
    QBuffer buffer(&svg);
    QImageReader reader(&buffer, "svg");
    reader.setScaledSize(QSize(pixels, pixels));
    return reader.read().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

} // namespace

QPixmap symbolPixmap(const QString &symbol, int size, const QColor &color, qreal devicePixelRatio) {
    // Everything that changes the pixels is part of the key, alpha and pixel ratio included. A
    // theme change brings a new colour and with it a new entry, so old pixmaps are never shown in
    // the wrong colour.
    const QString key = QStringLiteral("%1|%2|%3|%4").arg(symbol).arg(size).arg(color.name(QColor::HexArgb)).arg(devicePixelRatio);
    static QHash<QString, QPixmap> cache;
    if (const auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    QFile file(AppResourceBundle::resourcesFolder() + QStringLiteral("/icons/") + symbol + QStringLiteral(".svg"));
    QPixmap pixmap;
    if (file.open(QIODevice::ReadOnly)) {
        // The shipped images draw the shape in black and its cut-outs (the cross of a filled
        // circle, the mark of a filled triangle) in white. The shape is drawn in the colour and
        // the cut-outs are punched through, so whatever lies below shows in them: a white cross
        // on a light grey circle would vanish on a dark window.
        const QByteArray svg = file.readAll();
        const QByteArray rgb = color.name(QColor::HexRgb).toLatin1();
        // `size` is in logical pixels: 16 at a ratio of 1.5 is rendered as 24 real pixels.
        const int pixels = qRound(size * devicePixelRatio);
        QByteArray silhouette = svg;
        silhouette.replace("#000", rgb).replace("#fff", rgb);
        QImage image = renderSvg(silhouette, pixels);
        if (!image.isNull()) {
            if (svg.contains("#fff")) {
                QByteArray cutOuts = svg;
                cutOuts.replace("#000", "none");
                const QImage holes = renderSvg(cutOuts, pixels);
                // DestinationOut removes the image in proportion to the alpha of `holes`, so soft
                // edges stay soft. The painter must end with this block, because an image takes
                // one active painter at a time and another may follow below.
                QPainter painter(&image);
                painter.setCompositionMode(QPainter::CompositionMode_DestinationOut);
                painter.drawImage(0, 0, holes);
            }
            // The SVG was filled with the opaque colour, and its opacity is applied once to the
            // finished image. Overlapping shapes therefore do not add up to a denser spot.
            // DestinationIn keeps the colour and multiplies the alpha.
            if (color.alpha() < 255) {
                QPainter painter(&image);
                painter.setCompositionMode(QPainter::CompositionMode_DestinationIn);
                painter.fillRect(image.rect(), QColor(0, 0, 0, color.alpha()));
            }
            pixmap = QPixmap::fromImage(image);
            // Makes the pixmap count as `size` logical pixels again when it is drawn.
            pixmap.setDevicePixelRatio(devicePixelRatio);
        }
    }
    // A null pixmap is stored too, so a symbol whose file cannot be read is tried once and not at
    // every paint.
    cache.insert(key, pixmap);
    return pixmap;
}

QIcon symbolIcon(const QString &symbol, const QColor &color) {
    // An invalid colour asks for the desktop theme's own icon. When the theme has none, the
    // shipped image is drawn in the text colour.
    if (!color.isValid()) {
        const QString name = freedesktopName(symbol);
        if (!name.isEmpty() && QIcon::hasThemeIcon(name))
            return QIcon::fromTheme(name);
    }
    const QColor drawn = color.isValid() ? color : label();
    QIcon icon;
    // Each size is rendered from the SVG, so Qt has a close match to choose from. If the image
    // cannot be loaded, the icon stays empty.
    for (const int size : {16, 24, 32, 48}) {
        const QPixmap pixmap = symbolPixmap(symbol, size, drawn);
        if (!pixmap.isNull())
            icon.addPixmap(pixmap);
    }
    return icon;
}

QString css(const QColor &color) {
    // arg() formats numbers in the C locale, so a decimal comma can never split the alpha into two
    // values.
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alphaF());
}

void followWindowPalette(QWidget &alert) {
    const QWidget *parent = alert.parentWidget();
    // Copies the palette as it is now; a later change to the parent window's palette needs another
    // call.
    QPalette palette = parent ? parent->window()->palette() : QApplication::palette();
    // Every role as set: a role the palette only inherited would give way to the class's own.
    palette.setResolveMask(~QPalette::ResolveMask(0));
    alert.setPalette(palette);
}

QString slimScrollBarCss() {
    return QStringLiteral("QScrollBar:vertical{background:transparent;width:10px;margin:4px 2px 4px 0;border:none;}"
                          "QScrollBar::handle:vertical{background:%1;border-radius:3px;min-height:28px;}"
                          "QScrollBar::handle:vertical:hover{background:%2;}"
                          "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;border:none;}"
                          "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}")
        .arg(css(withOpacity(label(), 0.25)), css(withOpacity(label(), 0.4)));
}

QFrame *divider(Qt::Orientation orientation, QWidget *parent) {
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::NoFrame);
    line->setStyleSheet(QStringLiteral("background:%1;").arg(css(separator())));
    if (orientation == Qt::Horizontal)
        line->setFixedHeight(1);
    else
        line->setFixedWidth(1);
    return line;
}

QLabel *label(const QString &text, const QFont &font, const QColor &color, QWidget *parent) {
    auto *result = new QLabel(text, parent);
    result->setFont(font);
    QPalette palette = result->palette();
    // Only the text role is replaced. Being set explicitly, it no longer follows the application
    // palette when the theme changes.
    palette.setColor(QPalette::WindowText, color);
    result->setPalette(palette);
    return result;
}

QWidget *sheetHeader(const QString &title, QWidget *parent) {
    auto *header = new QWidget(parent);
    auto *layout = new QHBoxLayout(header);
    layout->setContentsMargins(24, 20, 24, 12);
    // Created without a parent: the layout hands the label to `header`, which then owns it.
    layout->addWidget(label(title, font(16, QFont::DemiBold), UiStyle::label()));
    layout->addStretch();
    return header;
}

QPushButton *tintedButton(const QString &text, const QColor &tint, bool solid, QWidget *parent) {
    auto *button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The untinted variant puts the normal text colour on a 10% wash of the tint, where white
    // would be unreadable in a light theme.
    const QColor background = solid ? tint : withOpacity(tint, 0.1);
    const QColor foreground = solid ? QColor(Qt::white) : UiStyle::label();
    // The ring takes the place of the padding it covers: the button keeps its size.
    button->setStyleSheet(QStringLiteral("QPushButton{background:%1;color:%2;border:none;border-radius:6px;"
                                         "padding:6px 8px;font-size:13px;}"
                                         "QPushButton:pressed{background:%3;}"
                                         "QPushButton:focus{border:2px solid %4;padding:4px 6px;}")
                              .arg(css(background), css(foreground), css(solid ? tint.darker(115) : withOpacity(tint, 0.2)),
                                   css(focusRing())));
    return button;
}

QLocale interfaceLocale() {
    // Each string table names the locale it is written for.
    const QLocale named(L(QStringLiteral("locale.name")));
    // QLocale turns a name it does not know into the C locale, whose date formats are not meant
    // for readers, so US English stands in.
    return named.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates) : named;
}

// Converted first, because toString() prints a time in the zone it carries.
QString shortDateTime(const QDateTime &time) { return interfaceLocale().toString(time.toLocalTime(), QLocale::ShortFormat); }

} // namespace tarvio::ui::UiStyle
