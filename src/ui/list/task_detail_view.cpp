/*
 * Presents one task as a fixed-size sheet. rows() first turns the item and its record into a plain
 * list of keys and texts without touching a widget; the constructor then lays out each entry as a
 * caption beside a CopyableValueLabel. showThumbnail() runs at once for a readable cached file, or
 * later from the loader's callback. The sheet works on its own copy of the item and uses the
 * record only during construction, so later changes to the task do not show.
 */
#include "ui/list/task_detail_view.h"

#include "sites/subtitle_track.h"
#include "storage/localization.h"
#include "ui/widgets/action_button.h"
#include "ui/widgets/byte_text.h"
#include "ui/list/task_row_delegate.h"
#include "ui/list/thumbnail_loader.h"
#include "ui/widgets/ui_style.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileInfo>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarvio::ui {

// Keeps the full value in m_value and puts a display form in the label. Monospaced values are cut
// into lines by measured width, character by character, because word wrap looks for word
// boundaries and a long address or hash may offer none.
CopyableValueLabel::CopyableValueLabel(const QString &value, bool mono, QWidget *parent)
    : QLabel(parent), m_value(value) {
    // Without this QLabel guesses the format, and a title containing something like "<b>" would be
    // rendered as markup.
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setFont(mono ? UiStyle::monospaceFont(12) : UiStyle::font(12));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (mono) {
        // At most three lines, the rest replaced by an ellipsis.
        const QFontMetrics metrics(font());
        // The sheet's 580 less the content margins (2 x 24), the row margins (2 x 16), the caption
        // (90), the gap (12) and another 16 leaves 382 pixels. The figures repeat those in
        // TaskDetailView's constructor and have to change with them.
        const int width = 580 - 48 - 32 - 90 - 12 - 16;
        QString shown;
        QString rest = value;
        // Each pass takes the longest start of the rest that fits. If 40 characters fit on a line,
        // a value of 100 becomes 40, 40 and 20 without an ellipsis, while one of 130 has 50 left
        // for the third line, which is then shortened.
        for (int line = 0; line < 3 && !rest.isEmpty(); ++line) {
            int length = 0;
            while (length < rest.size() && metrics.horizontalAdvance(rest.left(length + 1)) <= width)
                ++length;
            // Takes one character even if it is wider than the line, so each pass uses up some of
            // the text.
            length = std::max(length, 1);
            // The whole rest is handed over, not the part that fits: that part would need no
            // shortening and so would get no ellipsis.
            if (line == 2 && length < rest.size())
                shown += metrics.elidedText(rest, Qt::ElideRight, width);
            else
                shown += rest.left(length);
            rest = rest.mid(length);
            // Breaks go only between lines, so a value that ends early has no blank line after it.
            if (!rest.isEmpty() && line < 2)
                shown += QLatin1Char('\n');
        }
        setText(shown);
    } else {
        setText(value);
    }
}

// Copies m_value rather than text(), which for a long monospaced value holds added line breaks and
// an ellipsis.
void CopyableValueLabel::copyValue() const { QGuiApplication::clipboard()->setText(m_value); }

void CopyableValueLabel::mouseDoubleClickEvent(QMouseEvent *event) {
    copyValue();
    QLabel::mouseDoubleClickEvent(event);
}

void CopyableValueLabel::contextMenuEvent(QContextMenuEvent *event) {
    // popup() returns while the menu is still open, so the menu lives on the heap and deletes
    // itself when closed.
    auto *menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(L(QStringLiteral("menu.copy")), this, &CopyableValueLabel::copyValue);
    menu->popup(event->globalPos());
}

namespace {

// The chosen subtitle as the preview named it: its language (marked when it is an automatic
// caption), from the track kept with the task; else the language key of its id
// ("<category>:<language>"); nothing when none was chosen.
QString subtitleName(const DownloadTaskRecord &record) {
    // The id decides whether there is a subtitle at all; without one the stored track is not
    // looked at.
    const QString id = record.selectedSubtitle.value_or(QString());
    if (id.isEmpty())
        return {};
    // Text that is not valid JSON parses to an empty object. When no track comes of it, or the
    // track has no name of any kind, control falls through to the id at the end.
    if (record.subtitleJson) {
        const QJsonObject json = QJsonDocument::fromJson(record.subtitleJson->toUtf8()).object();
        if (const auto track = subtitleTrackFromJson(json)) {
            // The first non-empty text wins: a track without a languageName but with the code "en"
            // shows as "en", followed by the translated mark in brackets if it is an automatic
            // caption.
            QString name = !track->languageName.isEmpty() ? track->languageName
                           : !track->languageCode.isEmpty() ? track->languageCode
                                                             : track->languageKey;
            if (!name.isEmpty()) {
                if (track->category == SubtitleCategory::automaticCaptions)
                    name += QStringLiteral(" (") + L(QStringLiteral("preview.auto")) + QLatin1Char(')');
                return name;
            }
        }
    }
    // Takes what follows the last colon, so "subtitles:en-US" gives "en-US"; an id without a colon
    // comes back whole.
    return id.section(QLatin1Char(':'), -1);
}

} // namespace

// Works without a record too: the rows that need it, such as address, site, subtitle, creation
// time and path, are left out, and those drawn from the item remain.
QList<DetailRow> TaskDetailView::rows(const DownloadItem &item, const std::optional<DownloadTaskRecord> &record,
                                      const QString &downloadPath, const std::optional<QString> &torrentFolder) {
    QList<DetailRow> result;
    // Stores the key untranslated; the constructor translates it for the caption and also uses it
    // as the value label's object name.
    auto add = [&](const char *key, const QString &value, bool mono = false) {
        result.append(DetailRow{QString::fromLatin1(key), value, mono});
    };
    if (record) {
        add("detail.originalUrl", record->rawInput, true);
        if (!record->title.isEmpty())
            add("detail.titleField", record->title);
        add("detail.fileName", record->fileName);
        if (!record->author.isEmpty())
            add("detail.author", record->author);
        add("detail.site", record->siteName);
        add("detail.downloadUrl", record->url, true);
    }
    // A value the task does not know (an HLS stream that names no audio codec) leaves its row
    // out rather than showing it empty.
    auto addKnown = [&](const char *key, const std::optional<QString> &value) {
        // Trimming serves the test only: a text of spaces drops the row, and any other is added
        // exactly as stored.
        if (value && !value->trimmed().isEmpty())
            add(key, *value);
    };
    addKnown("detail.quality", item.qualityLabel);
    addKnown("detail.format", item.videoFormat);
    addKnown("detail.videoCodec", item.videoCodec);
    addKnown("detail.audioCodec", item.audioCodec);
    if (record) {
        const QString subtitle = subtitleName(*record);
        // Unlike the codec rows, this one stays when there is nothing to name, and says that no
        // subtitle was chosen.
        add("detail.subtitle", subtitle.isEmpty() ? L(QStringLiteral("detail.noSubtitle")) : subtitle);
    }
    add("detail.fileSize", ByteText::size(item.totalBytes));
    if (const auto duration = item.durationText())
        add("detail.duration", *duration);
    // A retry text, when there is one, takes the place of the plain state name.
    add("detail.state", TaskRowDelegate::retryText(item).value_or(TaskRowDelegate::stateText(item.state)));
    if (const auto reason = TaskRowDelegate::failureText(item)) {
        add("detail.failureReason", *reason);
        // What the failing part said itself, in its own words, for a report.
        if (!item.failureReason->technical.isEmpty())
            add("detail.technical", item.failureReason->technical, true);
    }
    // For the path, the torrent folder wins over the stored file path, and that over one put
    // together from the download folder and the item's name: "/downloads" and "a.mp4" give
    // "/downloads/a.mp4".
    if (record) {
        // createdAt counts seconds with a fraction, and Qt wants milliseconds: 1700000000.5
        // becomes 1700000000500. Multiplying before the cast keeps the half second.
        const QDateTime created = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(record->createdAt * 1000.0));
        add("detail.createdAt", UiStyle::shortDateTime(created));
        // Where the file is, or is (or was) to be saved, in every state: a multi-file torrent's
        // files are saved together in its folder.
        if (torrentFolder)
            add("detail.downloadPath", *torrentFolder, true);
        else if (record->filePath)
            add("detail.downloadPath", *record->filePath, true);
        else
            add("detail.downloadPath", downloadPath + QLatin1Char('/') + item.fileName, true);
        if (record->md5 && !record->md5->isEmpty())
            add("detail.fileHash", *record->md5, true);
    }
    return result;
}

// The item parameter is moved into m_item before the body runs, so everything below has to read
// m_item.
TaskDetailView::TaskDetailView(DownloadItem item, std::optional<DownloadTaskRecord> record, const QString &downloadPath,
                               ThumbnailLoader &thumbnails, const std::optional<QString> &torrentFolder, QWidget *parent)
    : QWidget(parent), m_item(std::move(item)) {
    setFixedSize(580, 600);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(24, 20, 24, 12);
    header->addWidget(UiStyle::label(L(QStringLiteral("detail.title")), UiStyle::font(16, QFont::DemiBold), UiStyle::label(), this));
    header->addStretch();
    auto *closeIcon = new QToolButton(this);
    closeIcon->setAutoRaise(true);
    closeIcon->setIcon(UiStyle::symbolIcon(QStringLiteral("xmark.circle.fill"), UiStyle::secondaryLabel()));
    closeIcon->setIconSize(QSize(18, 18));
    closeIcon->setToolTip(L(QStringLiteral("btn.cancel")));
    connect(closeIcon, &QToolButton::clicked, this, &TaskDetailView::closeRequested);
    header->addWidget(closeIcon);
    m_closeIcon = closeIcon;
    column->addLayout(header);
    column->addWidget(UiStyle::divider(Qt::Horizontal, this));

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the content take the width of the viewport, so long values wrap; with the horizontal
    // bar off there would be no way to scroll to them.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(UiStyle::slimScrollBarCss());
    auto *content = new QWidget(scroll);
    auto *contentColumn = new QVBoxLayout(content);
    contentColumn->setContentsMargins(24, 24, 24, 24);
    contentColumn->setSpacing(16);

    m_thumbnail = new QLabel(content);
    auto *shadow = new QGraphicsDropShadowEffect(m_thumbnail);
    shadow->setBlurRadius(4);
    shadow->setOffset(0, 0);
    shadow->setColor(QColor(0, 0, 0, 84));
    m_thumbnail->setGraphicsEffect(shadow);
    m_thumbnail->setAlignment(Qt::AlignCenter);
    m_thumbnail->setContentsMargins(0, 8, 0, 0);
    // A hidden widget takes no room in the layout, so a sheet without an image begins with the
    // card.
    m_thumbnail->hide();
    contentColumn->addWidget(m_thumbnail);
    const QString thumbnailPath = m_item.thumbnailPath.value_or(QString());
    // A file that exists but cannot be decoded also gives a null image, and then the remote
    // address is tried.
    const QImage cachedImage = !thumbnailPath.isEmpty() && QFileInfo(thumbnailPath).isFile() ? QImage(thumbnailPath) : QImage();
    if (!cachedImage.isNull()) {
        showThumbnail(cachedImage);
    } else if (m_item.thumbnailUrl) {
        thumbnails.fetch(
            *m_item.thumbnailUrl, this,
            [this](const QImage &image) {
                if (!image.isNull())
                    showThumbnail(image);
            },
            false);
    }

    auto *card = new QFrame(content);
    // The name confines the style to this frame. A rule for QFrame would also put a border round
    // each label inside, since QLabel is a QFrame.
    card->setObjectName(QStringLiteral("detailCard"));
    card->setStyleSheet(QStringLiteral("#detailCard{background:%1;border:1px solid %2;border-radius:10px;}")
                            .arg(UiStyle::css(UiStyle::controlBackground()), UiStyle::css(UiStyle::separator())));
    auto *cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(0, 0, 0, 0);
    cardColumn->setSpacing(0);
    for (const DetailRow &row : rows(m_item, record, downloadPath, torrentFolder)) {
        auto *line = new QHBoxLayout;
        line->setContentsMargins(16, 10, 16, 10);
        line->setSpacing(12);
        QLabel *title = UiStyle::label(L(row.labelKey), UiStyle::font(12, QFont::Medium), UiStyle::secondaryLabel(), card);
        // This width is part of the sum by which CopyableValueLabel breaks its lines.
        title->setFixedWidth(90);
        title->setAlignment(Qt::AlignRight | Qt::AlignTop);
        title->setWordWrap(true);
        line->addWidget(title, 0, Qt::AlignTop);
        auto *value = new CopyableValueLabel(row.value, row.mono, card);
        value->setObjectName(row.labelKey);
        line->addWidget(value, 1);
        m_values.append(value);
        cardColumn->addLayout(line);
        auto *indent = new QHBoxLayout;
        indent->setContentsMargins(16, 0, 0, 0);
        indent->addWidget(UiStyle::divider(Qt::Horizontal, card));
        cardColumn->addLayout(indent);
    }
    contentColumn->addWidget(card);
    contentColumn->addStretch();
    scroll->setWidget(content);
    // The stretch gives the scroll area all the height left over, which keeps the header and
    // footer in place while the card scrolls.
    column->addWidget(scroll, 1);
    column->addWidget(UiStyle::divider(Qt::Horizontal, this));

    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(24, 14, 24, 14);
    footer->addStretch();
    m_close = new ActionButton(L(QStringLiteral("btn.cancel")), QStringLiteral("xmark"), ActionButton::Style::filled(UiStyle::red()), this);
    // Both close buttons only emit the signal; taking the sheet away is left to whoever receives
    // it.
    connect(m_close, &QPushButton::clicked, this, &TaskDetailView::closeRequested);
    footer->addWidget(m_close);
    column->addLayout(footer);
}

// Keeps the image at its original size for thumbnail() and displays a scaled, rounded copy.
void TaskDetailView::showThumbnail(const QImage &image) {
    m_thumbnailImage = image;
    const qreal ratio = devicePixelRatioF();
    // Scales to device pixels to stay sharp on dense screens: at ratio 2 the box is 640 x 360, so
    // a 1280 x 960 image becomes 480 x 360 and appears as 240 x 180.
    QPixmap pixmap = QPixmap::fromImage(image.scaled(QSize(320, 180) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(ratio);
    // Rounded like the row's, radius 8.
    QPixmap rounded(pixmap.size());
    // With the same ratio on the target, the painter works in logical units and the corner radius
    // looks alike on every screen.
    rounded.setDevicePixelRatio(ratio);
    // A new pixmap starts with undefined contents; the corners outside the clip would show them.
    rounded.fill(Qt::transparent);
    QPainter painter(&rounded);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(0, 0), pixmap.deviceIndependentSize()), 8, 8);
    painter.setClipPath(clip);
    painter.drawPixmap(0, 0, pixmap);
    // Ends painting before the pixmap is handed to the label, as it must not be copied while a
    // painter is active on it.
    painter.end();
    m_thumbnail->setPixmap(rounded);
    m_thumbnail->show();
}

} // namespace tarvio::ui
