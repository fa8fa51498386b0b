#include "ui/settings/about_window_content.h"

#include "storage/localization.h"
#include "ui/settings/about_view.h"
#include "ui/widgets/ui_style.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tarvio::ui {

AboutWindowContent::AboutWindowContent(QWidget *parent) : QWidget(parent) {
    setFixedWidth(300);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(30, 30, 30, 30);
    column->setSpacing(16);
    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    icon->setPixmap(AboutView::applicationIcon(80, devicePixelRatioF()));
    icon->setFixedSize(80, 80);
    // Fills the 80 x 80 label even when the icon source only has a smaller bitmap to give.
    icon->setScaledContents(true);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    QLabel *name = UiStyle::label(L(QStringLiteral("about.appName")), UiStyle::font(20, QFont::Bold), UiStyle::label(), this);
    name->setObjectName(QStringLiteral("aboutName"));
    column->addWidget(name, 0, Qt::AlignHCenter);
    QLabel *version = UiStyle::label(AboutView::versionText(), UiStyle::font(12), UiStyle::secondaryLabel(), this);
    version->setObjectName(QStringLiteral("aboutVersion"));
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(version, 0, Qt::AlignHCenter);
    QLabel *copyright = UiStyle::label(L(QStringLiteral("about.copyrightValue")), UiStyle::font(11), UiStyle::tertiaryLabel(), this);
    copyright->setAlignment(Qt::AlignCenter);
    copyright->setWordWrap(true);
    column->addWidget(copyright);
}

} // namespace tarvio::ui
