/*
 * Builds the About page once, in the constructor, as a scroll area around a centred header and a
 * card of titled blocks. Small helpers make the blocks, the ticked feature lines and the inset
 * dividers, so their spacing is set in one place. Texts, colours and pixmaps are looked up while
 * the widgets are made and then stay fixed, so a change of language or theme shows only in a newly
 * built view. The icon and version functions are static, which lets the small About window show
 * the same ones without making this view.
 */
#include "ui/settings/about_view.h"

#include "storage/app_resource_bundle.h"
#include "storage/app_version.h"
#include "storage/localization.h"
#include "ui/widgets/ui_style.h"

#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tarvio::ui {
namespace {

QString text(const char *key) { return L(QString::fromLatin1(key)); }

// Word wrap lets a long text grow downwards instead of widening the page, which matters because
// the page cannot scroll sideways.
QLabel *bodyText(const QString &value, QWidget *parent) {
    QLabel *label = UiStyle::label(value, UiStyle::font(13), UiStyle::secondaryLabel(), parent);
    label->setWordWrap(true);
    return label;
}

// A titled block of the information card, padded by 20 and spanning the card.
QWidget *section(const QString &title, QWidget *content, QWidget *parent) {
    auto *block = new QWidget(parent);
    auto *column = new QVBoxLayout(block);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(8);
    column->addWidget(UiStyle::label(title, UiStyle::font(14, QFont::DemiBold), UiStyle::label(), block));
    // The content arrives with whatever parent the caller chose; from here on the block owns it
    // and deletes it with itself.
    content->setParent(block);
    column->addWidget(content);
    return block;
}

// One ticked line of the feature list.
QWidget *featureRow(const QString &value, QWidget *parent) {
    auto *row = new QWidget(parent);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto *tick = new QLabel(row);
    tick->setPixmap(UiStyle::symbolPixmap(QStringLiteral("checkmark.circle.fill"), 14, UiStyle::green(), row->devicePixelRatioF()));
    tick->setContentsMargins(0, 1, 0, 0);
    // Pinned to the top, the tick stays beside the first line when the text wraps; the stretch of
    // 1 gives the text all the width that is left.
    line->addWidget(tick, 0, Qt::AlignTop);
    line->addWidget(bodyText(value, row), 1);
    return row;
}

// The side margins of 20 equal the padding in section(), so the line starts and ends where the
// text does.
QWidget *indentedDivider(QWidget *parent) {
    auto *holder = new QWidget(parent);
    auto *line = new QHBoxLayout(holder);
    line->setContentsMargins(20, 0, 20, 0);
    line->addWidget(UiStyle::divider(Qt::Horizontal, holder));
    return holder;
}

} // namespace

// Every translation of the format needs a %1: QString::arg() replaces the lowest numbered marker,
// and without one the version would be missing from the line.
QString AboutView::versionText() { return text("about.versionFormat").arg(AppVersion::displayVersion()); }

// `size` counts device-independent pixels: 96 at a ratio of 2 asks for 192 x 192 real ones.
QPixmap AboutView::applicationIcon(int size, qreal devicePixelRatio) {
    QIcon icon = QApplication::windowIcon();
    if (icon.isNull()) {
        const QString installed = AppResourceBundle::resourcesFolder() + QStringLiteral("/../icons/hicolor/scalable/apps/tarvio.svg");
        // Looked for on disk first, since the QIcon constructor reports no error for a missing
        // file.
        if (QFileInfo::exists(installed))
            icon = QIcon(installed);
    }
    if (!icon.isNull()) {
        QPixmap pixmap = icon.pixmap(QSize(size, size), devicePixelRatio);
        // An icon that is not null can still give an empty pixmap, for instance when no installed
        // plugin reads SVG; the symbol below then takes its place.
        if (!pixmap.isNull())
            return pixmap;
    }
    return UiStyle::symbolPixmap(QStringLiteral("arrow.down.circle"), size, UiStyle::blue(), devicePixelRatio);
}

AboutView::AboutView(QWidget *parent) : QWidget(parent) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the viewport, so texts wrap to it and only the height is
    // left to scroll.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto *content = new QWidget(scroll);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(30, 30, 30, 30);
    column->setSpacing(28);

    auto *header = new QVBoxLayout;
    header->setContentsMargins(0, 12, 0, 0);
    header->setSpacing(14);
    header->setAlignment(Qt::AlignHCenter);
    auto *icon = new QLabel(content);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setPixmap(applicationIcon(96, devicePixelRatioF()));
    icon->setFixedSize(96, 96);
    // QIcon may give a pixmap smaller than requested; scaling makes it fill the 96 x 96 label all
    // the same.
    icon->setScaledContents(true);
    header->addWidget(icon, 0, Qt::AlignHCenter);
    QLabel *name = UiStyle::label(text("about.appName"), UiStyle::font(24, QFont::Bold), UiStyle::label(), content);
    name->setObjectName(QStringLiteral("aboutName"));
    header->addWidget(name, 0, Qt::AlignHCenter);
    QLabel *version = UiStyle::label(versionText(), UiStyle::font(13), UiStyle::secondaryLabel(), content);
    version->setObjectName(QStringLiteral("aboutVersion"));
    version->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;border:1px solid %3;border-radius:11px;padding:3px 12px;}")
                               .arg(UiStyle::css(UiStyle::secondaryLabel()), UiStyle::css(UiStyle::controlBackground()),
                                    UiStyle::css(UiStyle::separator())));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    header->addWidget(version, 0, Qt::AlignHCenter);
    column->addLayout(header);

    auto *card = new QFrame(content);
    card->setObjectName(QStringLiteral("aboutCard"));
    // The #aboutCard selector keeps border and background on this frame alone; without it the
    // widgets inside would pick up the same rules.
    card->setStyleSheet(QStringLiteral("#aboutCard{background:%1;border:1px solid %2;border-radius:12px;}")
                            .arg(UiStyle::css(UiStyle::controlBackground()), UiStyle::css(UiStyle::separator())));
    auto *cardColumn = new QVBoxLayout(card);
    // One pixel stays free on each side for the card's border, so the blocks and dividers do not
    // cover it.
    cardColumn->setContentsMargins(1, 1, 1, 1);
    cardColumn->setSpacing(0);
    QLabel *description = bodyText(text("about.description"), card);
    description->setObjectName(QStringLiteral("aboutDescription"));
    cardColumn->addWidget(section(text("about.aboutTitle"), description, card));
    cardColumn->addWidget(indentedDivider(card));
    auto *features = new QWidget(card);
    auto *featureColumn = new QVBoxLayout(features);
    featureColumn->setContentsMargins(0, 0, 0, 0);
    featureColumn->setSpacing(8);
    // The lines appear in the order of this list; a further feature needs its key here as well as
    // its text in the translations.
    for (const char *key : {"about.feature1", "about.feature2", "about.feature3", "about.feature4", "about.feature5"})
        featureColumn->addWidget(featureRow(text(key), features));
    cardColumn->addWidget(section(text("about.featuresTitle"), features, card));
    cardColumn->addWidget(indentedDivider(card));
    cardColumn->addWidget(section(text("about.systemReq"), bodyText(text("about.systemReqValue"), card), card));
    cardColumn->addWidget(indentedDivider(card));
    cardColumn->addWidget(section(text("about.copyright"), bodyText(text("about.copyrightValue"), card), card));
    column->addWidget(card);
    // Takes up spare height, so header and card stay at the top of a tall window instead of
    // spreading out.
    column->addStretch();
    // Comes after the page is built because QScrollArea needs the widget's layout in place before
    // this call, or the content may stay invisible.
    scroll->setWidget(content);
}

} // namespace tarvio::ui
