/*
 * Shows a parsed page and lets the user settle container, quality, subtitle, audio track and file
 * name before downloading. The decisions live in m_choices: picker signals go to its setters, and
 * a real change runs refresh(), which copies the whole state back into the widgets. The download
 * button emits a request, after a question if the target file exists; the parse report can be
 * saved as two files. The thumbnail is fetched at the first show, one candidate address at a time,
 * on a background queue with the result handled on the main thread. The constructor runs the
 * builders before refresh(), which needs their widgets.
 */
#include "ui/sheets/video_preview_sheet.h"

#include "sites/file_name_rules.h"
#include "platform/dispatch.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "storage/localization.h"
#include "storage/proxy_config.h"
#include "storage/user_facing_error_message.h"
#include "ui/widgets/action_button.h"
#include "ui/widgets/byte_text.h"
#include "ui/sheets/fixed_width_pop_up.h"
#include "ui/widgets/ui_style.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QSaveFile>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cerrno>
#include <unistd.h>

namespace tarvio::ui {
namespace {

constexpr int kThumbnailWidth = 240;
// 16:9 for the thumbnail width: 240 * 9 / 16 = 135. A picture of that shape replaces the
// placeholder without moving the layout.
constexpr int kPlaceholderHeight = 135;
constexpr int kPickerWidth = 240;
constexpr int kPickerHeight = 24;
// The least width of a label column; labelColumnWidth() widens it for longer translations.
constexpr int kLabelWidth = 52;
// Serves as both the connect and the total limit of one request, so an address that does not
// answer holds up the next candidate for about ten seconds at most.
constexpr int kThumbnailTimeoutMs = 10'000;
constexpr const char *kThumbnailUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 Safari/537.36";

// An icon and a text in the secondary colour, as the details line shows them.
QWidget *metadataItem(const QString &symbol, const QString &text, QLabel **textLabel, QWidget *parent) {
    auto *item = new QWidget(parent);
    auto *row = new QHBoxLayout(item);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto *icon = new QLabel(item);
    // Drawn for the parent's pixel ratio, so the icon stays sharp on a scaled display.
    icon->setPixmap(UiStyle::symbolPixmap(symbol, 12, UiStyle::secondaryLabel(), parent->devicePixelRatioF()));
    row->addWidget(icon);
    QLabel *label = UiStyle::label(text, UiStyle::font(12), UiStyle::secondaryLabel(), item);
    row->addWidget(label);
    // Handed back for a text that changes later: the size item asks for it, author and duration
    // pass null.
    if (textLabel)
        *textLabel = label;
    return item;
}

// An option row's label: 13 medium, leading, at least the label column's width.
QLabel *optionLabel(const QString &text, int width, QWidget *parent) {
    QLabel *label = UiStyle::label(text, UiStyle::font(13, QFont::Medium), UiStyle::label(), parent);
    // Fixed, not a minimum: callers pass the width of the widest label in the column, and equal
    // widths are what align the pickers.
    label->setFixedWidth(width);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

// The width that fits every one of `texts` in the option label font, and never less than the
// label column.
int labelColumnWidth(const QStringList &texts) {
    // Has to be the font that optionLabel() uses, or the measured width would not fit the drawn
    // text.
    const QFontMetrics metrics(UiStyle::font(13, QFont::Medium));
    int width = kLabelWidth;
    // Two spare pixels are added per text: a label 70 wide gives 72, while one 40 wide leaves the
    // column at 52.
    for (const QString &text : texts)
        width = std::max(width, metrics.horizontalAdvance(text) + 2);
    return width;
}

// Scales the image to fit `bounds` with its proportions kept and rounds the corners by 8. `bounds`
// is in logical pixels; the pixmap holds that size times the pixel ratio.
QPixmap roundedPixmap(const QImage &image, QSize bounds, qreal devicePixelRatio) {
    // In bounds of 240x240, an image of 1280x720 becomes 240x135 and one of 720x1280 becomes
    // 135x240. Smaller images are enlarged in the same way.
    const QSize size = image.size().scaled(bounds, Qt::KeepAspectRatio);
    QPixmap pixmap(size * devicePixelRatio);
    // Set before the painter starts, so that the drawing below can use logical coordinates: at
    // ratio 2, a 480x270 pixmap is painted as 240x135.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap has undefined content, and the corners outside the clip are not painted over,
    // so they need clearing first.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), 8, 8);
    painter.setClipPath(clip);
    painter.drawImage(QRectF(QPointF(0, 0), QSizeF(size)), image);
    return pixmap;
}

// Why a report could not be written to `folder`, asked of the system after the failure: a
// folder the user may not write in is access denied, anything else a file failure.
UserFacingErrorCode exportFailureCode(const QString &folder) {
    // errno belongs to the access() call just made and has to be read before another call can
    // change it. A folder that no longer exists also ends up here, with its own errno.
    if (::access(QFile::encodeName(folder).constData(), W_OK) != 0)
        return UserFacingErrorMessage::fileErrorCode(errno);
    return UserFacingErrorCode::fileIO;
}

} // namespace

// m_choices reads `options.preferredLanguages`, so it has to be initialised before m_options takes
// `options` by move; the order is that of the member declarations in the class, not of this list.
// `services.settings` must not be null, and because m_choices keeps a reference to it, the store
// has to outlive the sheet.
VideoPreviewSheet::VideoPreviewSheet(ParsedVideoInfo info, const CoreServices &services, QString downloadFolder,
                                     Options options, QWidget *parent)
    : QWidget(parent), m_choices(std::move(info), *services.settings, options.preferredLanguages),
      m_services(services), m_downloadFolder(std::move(downloadFolder)), m_options(std::move(options)) {
    setFixedSize(kWidth, kHeight);
    const ParsedVideoInfo &page = m_choices.info();

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(24, 20, 24, 12);
    headerRow->addWidget(UiStyle::label(L(QStringLiteral("preview.title")), UiStyle::font(16, QFont::DemiBold),
                                        UiStyle::label(), header));
    headerRow->addStretch();
    // A page without a site name gets no badge; the stretch before it keeps the badge at the right
    // edge.
    if (!page.siteName.isEmpty()) {
        auto *badge = new QLabel(page.siteName.toUpper(), header);
        badge->setObjectName(QStringLiteral("siteBadge"));
        badge->setFont(UiStyle::font(11, QFont::Bold));
        badge->setStyleSheet(QStringLiteral("QLabel{color:%1;background:%2;border-radius:9px;padding:3px 8px;}")
                                 .arg(UiStyle::css(UiStyle::blue()), UiStyle::css(UiStyle::withOpacity(UiStyle::blue(), 0.12))));
        headerRow->addWidget(badge);
    }
    column->addWidget(header);
    column->addWidget(UiStyle::divider(Qt::Horizontal, this));

    // Only the middle part scrolls; header and footer are added to the outer column and stay in
    // view.
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The body follows the viewport's width. As the horizontal scroll bar is off, wide content has
    // to wrap or be shortened, as the title, the page address and the warnings do.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *body = new QWidget(scroll);
    body->setAutoFillBackground(false);
    auto *bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(24, 24, 24, 24);
    bodyColumn->setSpacing(16);
    bodyColumn->addWidget(buildMediaRow());
    bodyColumn->addWidget(UiStyle::divider(Qt::Horizontal, body));
    // Null for a page without warnings; the column then gets no box and no extra gap.
    m_warningsBox = buildWarningsBox();
    if (m_warningsBox)
        bodyColumn->addWidget(m_warningsBox);
    bodyColumn->addWidget(buildOptions());
    bodyColumn->addStretch();
    scroll->setWidget(body);
    scroll->viewport()->setAutoFillBackground(false);
    column->addWidget(scroll, 1);

    column->addWidget(UiStyle::divider(Qt::Horizontal, this));
    column->addWidget(buildFooter());
    // Comes last because refresh() uses, without null checks, widgets made by buildMediaRow() and
    // buildOptions().
    refresh();
}

VideoPreviewSheet::~VideoPreviewSheet() = default;

// Returns a widget without a parent; the layout it is added to takes it over. Also sets the
// members that later steps change: the thumbnail pair for setThumbnail(), and the size item with
// its label for refresh().
QWidget *VideoPreviewSheet::buildMediaRow() {
    const ParsedVideoInfo &page = m_choices.info();
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    layout->setAlignment(Qt::AlignTop);

    // Placeholder and picture share one slot and one of them is visible at a time. The picture
    // starts hidden until setThumbnail() swaps them.
    auto *thumbnailSlot = new QWidget(row);
    auto *slotLayout = new QVBoxLayout(thumbnailSlot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    m_thumbnailPlaceholder = new QFrame(thumbnailSlot);
    m_thumbnailPlaceholder->setObjectName(QStringLiteral("thumbnailPlaceholder"));
    m_thumbnailPlaceholder->setFixedSize(kThumbnailWidth, kPlaceholderHeight);
    m_thumbnailPlaceholder->setStyleSheet(QStringLiteral("#thumbnailPlaceholder{background:%1;border-radius:8px;}")
                                              .arg(UiStyle::css(UiStyle::controlBackground())));
    auto *placeholderLayout = new QVBoxLayout(m_thumbnailPlaceholder);
    auto *busy = new QProgressBar(m_thumbnailPlaceholder);
    // An empty range makes the bar a busy indicator, as no progress is reported for the thumbnail.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(72, 6);
    placeholderLayout->addWidget(busy, 0, Qt::AlignCenter);
    m_thumbnail = new QLabel(thumbnailSlot);
    m_thumbnail->setVisible(false);
    slotLayout->addWidget(m_thumbnailPlaceholder);
    slotLayout->addWidget(m_thumbnail);
    slotLayout->addStretch();
    layout->addWidget(thumbnailSlot, 0, Qt::AlignTop);

    auto *details = new QWidget(row);
    auto *detailsColumn = new QVBoxLayout(details);
    detailsColumn->setContentsMargins(0, 0, 0, 0);
    detailsColumn->setSpacing(8);
    QLabel *title = UiStyle::label(page.title, UiStyle::font(14, QFont::DemiBold), UiStyle::label(), details);
    title->setObjectName(QStringLiteral("title"));
    title->setWordWrap(true);
    // Room for three lines: with a line spacing of 17 the limit is 53. Further lines of a long
    // title are cut off.
    title->setMaximumHeight(QFontMetrics(title->font()).lineSpacing() * 3 + 2);
    title->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    detailsColumn->addWidget(title);

    auto *metadata = new QHBoxLayout;
    metadata->setSpacing(12);
    if (!page.author.isEmpty())
        metadata->addWidget(metadataItem(QStringLiteral("person.fill"), page.author, nullptr, details));
    metadata->addWidget(metadataItem(QStringLiteral("clock"), VideoPreviewChoices::formatDuration(page.duration), nullptr, details));
    // Created empty; refresh() fills in the size of the selected quality or hides the whole item,
    // icon included.
    m_sizeItem = metadataItem(QStringLiteral("doc.fill"), QString(), &m_sizeText, details);
    metadata->addWidget(m_sizeItem);
    metadata->addStretch();
    detailsColumn->addLayout(metadata);

    QLabel *id = UiStyle::label(QStringLiteral("ID: ") + page.videoId, UiStyle::monospaceFont(11), UiStyle::tertiaryLabel(), details);
    id->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detailsColumn->addWidget(id);
    if (!page.pageUrl.isEmpty()) {
        QLabel *url = UiStyle::label(QString(), UiStyle::monospaceFont(11), UiStyle::tertiaryLabel(), details);
        url->setObjectName(QStringLiteral("pageUrl"));
        // One line, cut in the middle to what the column can show.
        const int available = kWidth - 48 - kThumbnailWidth - 16 - 16;
        // The subtracted parts are the body's two side margins (48), the thumbnail (240), the gap
        // beside it (16) and 16 to spare, which leaves kWidth - 320. The tooltip carries the full
        // address.
        url->setText(QFontMetrics(url->font()).elidedText(page.pageUrl, Qt::ElideMiddle, available));
        url->setToolTip(page.pageUrl);
        url->setTextInteractionFlags(Qt::TextSelectableByMouse);
        detailsColumn->addWidget(url);
    }
    detailsColumn->addStretch();
    layout->addWidget(details, 1);
    return row;
}

// Returns null when there is nothing to warn about, otherwise a frame without a parent that the
// caller's layout takes over. Each warning gets its own wrapped label beside a single icon.
QFrame *VideoPreviewSheet::buildWarningsBox() {
    const QStringList &warnings = m_choices.info().warnings;
    if (warnings.isEmpty())
        return nullptr;
    auto *box = new QFrame;
    box->setObjectName(QStringLiteral("warningsBox"));
    box->setStyleSheet(QStringLiteral("#warningsBox{background:%1;border-radius:6px;}")
                           .arg(UiStyle::css(UiStyle::withOpacity(UiStyle::orange(), 0.12))));
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(6);
    auto *icon = new QLabel(box);
    icon->setPixmap(UiStyle::symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"), 13, UiStyle::orange(),
                                          devicePixelRatioF()));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    for (const QString &warning : warnings) {
        QLabel *text = UiStyle::label(warning, UiStyle::font(12), UiStyle::withOpacity(UiStyle::label(), 0.85), box);
        text->setWordWrap(true);
        texts->addWidget(text);
    }
    row->addLayout(texts, 1);
    return box;
}

// Creates the name field and the four pickers, still empty; refresh() gives them their entries.
// The picker signals are connected at the end, once all pickers exist.
QWidget *VideoPreviewSheet::buildOptions() {
    auto *options = new QWidget;
    auto *column = new QVBoxLayout(options);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    // The labels of each column share one width, so the pickers line up under each other.
    const int leading = labelColumnWidth({L(QStringLiteral("preview.fileName")), L(QStringLiteral("preview.format")),
                                          L(QStringLiteral("preview.subtitle"))});
    // The second column is measured on its own, so a long label on one side does not widen the
    // other.
    const int trailing = labelColumnWidth({L(QStringLiteral("preview.quality")), L(QStringLiteral("preview.audioTrack"))});

    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    nameRow->addWidget(optionLabel(L(QStringLiteral("preview.fileName")), leading, options));
    m_fileNameField = new QLineEdit(options);
    m_fileNameField->setFixedHeight(kPickerHeight + 2);
    nameRow->addWidget(m_fileNameField, 1);
    column->addLayout(nameRow);
    // textEdited() is sent for the user's typing but not for setText(), so refresh() writing the
    // field does not come back here as a typed name.
    connect(m_fileNameField, &QLineEdit::textEdited, this, [this](const QString &text) { m_choices.setFileName(text); });

    auto *formatRow = new QHBoxLayout;
    formatRow->setSpacing(8);
    formatRow->addWidget(optionLabel(L(QStringLiteral("preview.format")), leading, options));
    m_formatPicker = new FixedWidthPopUp(kPickerWidth, kPickerHeight, options);
    formatRow->addWidget(m_formatPicker);
    formatRow->addStretch();
    formatRow->addWidget(optionLabel(L(QStringLiteral("preview.quality")), trailing, options));
    m_qualityPicker = new FixedWidthPopUp(kPickerWidth, kPickerHeight, options);
    formatRow->addWidget(m_qualityPicker);
    column->addLayout(formatRow);

    m_thirdRow = new QWidget(options);
    auto *thirdRow = new QHBoxLayout(m_thirdRow);
    thirdRow->setContentsMargins(0, 0, 0, 0);
    thirdRow->setSpacing(8);
    // Asked once, while building. The page's tracks do not change after m_choices is constructed,
    // so the row's layout stays right for the life of the sheet.
    const bool subtitles = m_choices.hasSubtitleChoice();
    const bool audio = !m_choices.info().audioTracks.isEmpty();
    // Both pickers are created even if unused, because refresh() fills them without asking. An
    // unused one is hidden: it is a child of the row without a place in its layout and would
    // otherwise be drawn over the row's corner.
    m_subtitlePicker = new FixedWidthPopUp(kPickerWidth, kPickerHeight, m_thirdRow);
    m_audioPicker = new FixedWidthPopUp(kPickerWidth, kPickerHeight, m_thirdRow);
    if (subtitles) {
        thirdRow->addWidget(optionLabel(L(QStringLiteral("preview.subtitle")), leading, m_thirdRow));
        thirdRow->addWidget(m_subtitlePicker);
    } else {
        m_subtitlePicker->hide();
    }
    if (audio) {
        // With both pickers present, the stretch pushes the audio part to the right, under the
        // quality picker.
        if (subtitles)
            thirdRow->addStretch();
        // Audio alone moves to the left column and so takes that column's label width.
        thirdRow->addWidget(optionLabel(L(QStringLiteral("preview.audioTrack")), subtitles ? trailing : leading, m_thirdRow));
        thirdRow->addWidget(m_audioPicker);
    } else {
        m_audioPicker->hide();
    }
    // A single picker needs a stretch behind it to stay at the left.
    if (!subtitles || !audio)
        thirdRow->addStretch();
    m_thirdRow->setVisible(subtitles || audio);
    column->addWidget(m_thirdRow);

    // A new container changes the qualities, the size, the audio titles and the file name, so
    // everything is refreshed, not just this picker. The setter returns false for an unchanged
    // value, which also ends the round trip if filling a picker should report its selection again.
    connect(m_formatPicker, &FixedWidthPopUp::selectionChanged, this, [this](const QString &tag) {
        if (m_choices.setSelectedFormat(tag))
            refresh();
    });
    connect(m_qualityPicker, &FixedWidthPopUp::selectionChanged, this, [this](const QString &tag) {
        if (m_choices.setSelectedQuality(tag))
            refresh();
    });
    // Subtitle and audio track are part of what the file name is built from, so these changes need
    // a refresh too.
    connect(m_subtitlePicker, &FixedWidthPopUp::selectionChanged, this, [this](const QString &tag) {
        if (m_choices.setSelectedSubtitle(tag))
            refresh();
    });
    connect(m_audioPicker, &FixedWidthPopUp::selectionChanged, this, [this](const QString &tag) {
        if (m_choices.setSelectedAudioTrack(tag))
            refresh();
    });
    return options;
}

QWidget *VideoPreviewSheet::buildFooter() {
    auto *footer = new QWidget(this);
    auto *row = new QHBoxLayout(footer);
    row->setContentsMargins(24, 14, 24, 14);
    row->setSpacing(10);
    m_cancelButton = new ActionButton(L(QStringLiteral("add.cancel")), QStringLiteral("xmark"),
                                      ActionButton::Style::filled(UiStyle::red()), footer);
    row->addWidget(m_cancelButton);
    row->addStretch();
    m_exportButton = new ActionButton(L(QStringLiteral("preview.saveParseReport")), QStringLiteral("doc.badge.arrow.down"),
                                      ActionButton::Style::bordered(), footer);
    // Settled once: the report belongs to the page, which stays the same while the sheet is open.
    m_exportButton->setEnabled(m_choices.canExportParseReport());
    row->addWidget(m_exportButton);
    m_downloadButton = new ActionButton(L(QStringLiteral("preview.download")), QStringLiteral("arrow.down"),
                                        ActionButton::Style::filled(UiStyle::blue()), footer);
    m_downloadButton->setDefault(true);
    m_downloadButton->setObjectName(QStringLiteral("downloadButton"));
    row->addWidget(m_downloadButton);
    // Forwarded as a signal; the sheet does not close itself, that is up to whoever listens.
    connect(m_cancelButton, &QPushButton::clicked, this, &VideoPreviewSheet::cancelRequested);
    connect(m_exportButton, &QPushButton::clicked, this, &VideoPreviewSheet::openSaveReportPanel);
    connect(m_downloadButton, &QPushButton::clicked, this, &VideoPreviewSheet::requestDownload);
    return footer;
}

// Copies the state of m_choices into the widgets, and is called once after building and after each
// selection change. Entries are set before the selection, since the selected tag has to be found
// among the new ones.
void VideoPreviewSheet::refresh() {
    m_formatPicker->setItems(m_choices.containerItems());
    m_formatPicker->setSelection(m_choices.selectedFormat());
    m_qualityPicker->setItems(m_choices.qualityItems());
    m_qualityPicker->setSelection(m_choices.selectedQuality());
    m_subtitlePicker->setItems(m_choices.subtitleItems());
    m_subtitlePicker->setSelection(m_choices.selectedSubtitle());
    m_audioPicker->setItems(m_choices.audioItems());
    m_audioPicker->setSelection(m_choices.selectedAudioTrack());
    // setText() would drop the field's selection and undo history, so it is called only if the
    // text differs.
    if (m_fileNameField->text() != m_choices.fileName())
        m_fileNameField->setText(m_choices.fileName());
    // Shows the beginning of a name that is longer than the field.
    m_fileNameField->setCursorPosition(0);
    const auto quality = m_choices.currentQuality();
    // No size is shown when the selected id is not in the current list or when its total is 0.
    const bool sized = quality && quality->totalSize >= 1;
    m_sizeText->setText(sized ? ByteText::bytes(quality->totalSize) : QString());
    m_sizeItem->setVisible(sized);
}

// Looks for the file at the moment of the click, under the path that the current name and
// container give. If it is free, the request goes out with replaceExisting untouched; otherwise
// the alert decides and this method emits nothing.
void VideoPreviewSheet::requestDownload() {
    if (QFileInfo::exists(m_choices.targetPath(m_downloadFolder))) {
        showOverwriteAlert();
        return;
    }
    emit downloadRequested(m_choices.downloadRequest());
}

void VideoPreviewSheet::showOverwriteAlert() {
    // One question at a time: a second click while the alert is open changes nothing.
    if (m_overwriteAlert)
        return;
    m_overwriteAlert = new QMessageBox(QMessageBox::Warning, L(QStringLiteral("preview.overwrite")),
                                       L(QStringLiteral("preview.overwriteMsg")), QMessageBox::NoButton, this);
    UiStyle::followWindowPalette(*m_overwriteAlert);
    // Together with open() below, this blocks the window but not this method, which returns at
    // once; the answer arrives through the signals connected below.
    m_overwriteAlert->setWindowModality(Qt::WindowModal);
    // The alert deletes itself when closed, so the handlers have to clear m_overwriteAlert; a
    // stale pointer would keep the next alert from opening.
    m_overwriteAlert->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *replace = m_overwriteAlert->addButton(L(QStringLiteral("preview.overwriteYes")), QMessageBox::AcceptRole);
    QPushButton *cancel = m_overwriteAlert->addButton(L(QStringLiteral("add.cancel")), QMessageBox::RejectRole);
    // Return and Escape both lead to cancel, so replacing a file takes a deliberate choice.
    m_overwriteAlert->setDefaultButton(cancel);
    m_overwriteAlert->setEscapeButton(cancel);
    connect(m_overwriteAlert, &QMessageBox::buttonClicked, this, [this, replace](QAbstractButton *button) {
        m_overwriteAlert = nullptr;
        // The choices as they are now; the file is not looked at again.
        if (button == replace) {
            // This is where the sheet sets replaceExisting, and only after the user chose to
            // replace.
            DownloadTaskCreationRequest request = m_choices.downloadRequest();
            request.replaceExisting = true;
            emit downloadRequested(request);
        }
    });
    // Also covers an alert that ends without a button click.
    connect(m_overwriteAlert, &QDialog::finished, this, [this] { m_overwriteAlert = nullptr; });
    m_overwriteAlert->open();
}

void VideoPreviewSheet::openSaveReportPanel() {
    // The condition is repeated here although the button is disabled without a report, so that a
    // direct call opens no panel either. An open panel is not doubled.
    if (!m_choices.canExportParseReport() || m_savePanel)
        return;
    m_savePanel = new QFileDialog(this);
    m_savePanel->setAcceptMode(QFileDialog::AcceptSave);
    m_savePanel->setFileMode(QFileDialog::AnyFile);
    m_savePanel->setNameFilter(QStringLiteral("Markdown (*.md)"));
    // Added to a name typed without an extension.
    m_savePanel->setDefaultSuffix(QStringLiteral("md"));
    m_savePanel->setDirectory(m_downloadFolder);
    m_savePanel->selectFile(m_choices.proposedReportFileName());
    m_savePanel->setWindowModality(Qt::WindowModal);
    // As with the overwrite alert, the panel deletes itself, and finished() clears the pointer
    // whether a file was chosen or not.
    m_savePanel->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_savePanel, &QFileDialog::fileSelected, this, [this](const QString &path) {
        if (!path.isEmpty())
            exportParseReportTo(path);
    });
    connect(m_savePanel, &QDialog::finished, this, [this] { m_savePanel = nullptr; });
    m_savePanel->open();
}

// Writes the report text under the chosen name and the JSON beside it. Returns true only when both
// are written; a failed write is logged and shown to the user, while a page lacking one of the
// texts just gives false.
bool VideoPreviewSheet::exportParseReportTo(const QString &path) {
    const ParsedVideoInfo &page = m_choices.info();
    // The texts are dereferenced below, so both must be present.
    if (!page.parseReportText || !page.parseReportJson)
        return false;
    // The chosen name goes through the same rule as every file name the downloads make: one
    // path component, in the chosen folder.
    const QFileInfo chosen(path);
    const QString name = FileNameRules::cleanedFileName(chosen.fileName());
    const QString folder = chosen.absolutePath();
    // Only the last extension is exchanged: "a.b.md" gives "a.b.json" and "report" gives
    // "report.json". A dot at position 0 does not count as the start of an extension, so ".md"
    // gives ".md.json".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString jsonName = (dot > 0 ? name.left(dot) : name) + QStringLiteral(".json");
    // Holds pointers to the texts inside m_choices, which avoids copying them; they are valid for
    // the length of this call.
    const std::pair<QString, const QString *> writes[] = {
        {folder + QLatin1Char('/') + name, &*page.parseReportText},
        {folder + QLatin1Char('/') + jsonName, &*page.parseReportJson},
    };
    // The Markdown file comes first, and the loop ends at the first failure, so the JSON is not
    // tried after a failed Markdown write.
    for (const auto &[target, text] : writes) {
        // QSaveFile writes to a temporary file and puts it in place at commit(), so a failure
        // before that leaves an existing file of this name as it was.
        QSaveFile file(target);
        if (!file.open(QIODevice::WriteOnly) || file.write(text->toUtf8()) < 0 || !file.commit()) {
            platform::logLine(QStringLiteral("[Tarvio] 解析报告导出失败: %1").arg(file.errorString()));
            showExportError(exportFailureCode(folder));
            return false;
        }
    }
    return true;
}

void VideoPreviewSheet::showExportError(UserFacingErrorCode code) {
    // Closing runs the old alert's finished() handler, which sets the pointer to null. That has to
    // happen before the new alert is stored, or the handler would clear the new pointer.
    if (m_exportErrorAlert)
        m_exportErrorAlert->close();
    const QString message = L(QStringLiteral("preview.saveParseReportFailed"))
                                .arg(UserFacingErrorMessage::text(code, QStringLiteral("error.user.fileIO")));
    m_exportErrorAlert = new QMessageBox(QMessageBox::Critical, L(QStringLiteral("preview.saveParseReportErrorTitle")),
                                         message, QMessageBox::NoButton, this);
    UiStyle::followWindowPalette(*m_exportErrorAlert);
    // As the only button it also answers Escape.
    m_exportErrorAlert->addButton(L(QStringLiteral("common.ok")), QMessageBox::RejectRole);
    m_exportErrorAlert->setWindowModality(Qt::WindowModal);
    m_exportErrorAlert->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_exportErrorAlert, &QDialog::finished, this, [this] { m_exportErrorAlert = nullptr; });
    m_exportErrorAlert->open();
}

void VideoPreviewSheet::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // A widget can be shown many times, but the thumbnail is requested once. A sheet that is never
    // shown sends no request.
    if (!m_thumbnailRequested) {
        m_thumbnailRequested = true;
        loadThumbnail();
    }
}

// A page without thumbnail addresses keeps the placeholder.
void VideoPreviewSheet::loadThumbnail() {
    const QStringList candidates = VideoPreviewChoices::thumbnailCandidates(m_choices.info());
    if (!candidates.isEmpty())
        loadThumbnailFromCandidates(candidates, 0);
}

// Tries the address at `index` and, on failure, calls itself with the next one, so a request
// starts only after the one before it has failed. Runs on the main thread, where it reads the
// settings and m_choices; only copies go to the background.
void VideoPreviewSheet::loadThumbnailFromCandidates(const QStringList &candidates, int index) {
    // All candidates have failed; the placeholder stays.
    if (index >= candidates.size())
        return;
    QString address = candidates.at(index);
    if (m_options.upgradeThumbnailToHttps && address.startsWith(QLatin1String("http://")))
        address = QStringLiteral("https://") + address.mid(7);
    // Strict parsing makes a malformed address invalid where the tolerant mode would try to repair
    // it.
    const QUrl url(address, QUrl::StrictMode);
    // Scheme and host are tested too because a relative address can be a valid QUrl. Such an entry
    // is skipped at once, without a request.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
        loadThumbnailFromCandidates(candidates, index + 1);
        return;
    }
    const ParsedVideoInfo &page = m_choices.info();
    platform::HttpRequest request;
    request.url = url;
    request.connectTimeoutMs = kThumbnailTimeoutMs;
    request.totalTimeoutMs = kThumbnailTimeoutMs;
    platform::setHeader(request.headers, "User-Agent", kThumbnailUserAgent);
    // The page's own `webpageUrl` is preferred as referrer. The fallback `pageUrl` is used only if
    // it is an absolute address, and is percent-encoded for the header; if neither fits, no
    // Referer is set here.
    if (page.webpageUrl)
        platform::setHeader(request.headers, "Referer", page.webpageUrl->toUtf8());
    else if (const QUrl pageUrl(page.pageUrl); pageUrl.isValid() && !pageUrl.isRelative())
        platform::setHeader(request.headers, "Referer", pageUrl.toString(QUrl::FullyEncoded).toUtf8());
    // Applied before the hand-over, so the settings are read on this thread and the background
    // gets a finished request.
    ProxyConfig(m_services.settings, m_services.secrets).apply(request);

    // The sheet may be closed while the request runs. The background code only carries this
    // pointer along; it is tested on the main thread, where the widget is used.
    QPointer<VideoPreviewSheet> sheet(this);
    platform::dispatchGlobal([sheet, request, candidates, index, address] {
        platform::HttpClient client;
        const platform::HttpResult result = client.perform(request);
        // A QImage can be decoded off the main thread; the QPixmap is made later, in
        // setThumbnail().
        QImage image;
        // What counts is whether the body decodes, not the status: an error page leaves the image
        // null and so counts as a failure.
        if (!result.body.isEmpty())
            image.loadFromData(result.body);
        if (image.isNull()) {
            // The position is logged from 1, a missing status as -1, and the address is cut to 100
            // characters.
            platform::logLine(QStringLiteral("[Tarvio] 预览封面图加载失败[%1/%2]: status=%3 error=%4 url=%5")
                                  .arg(index + 1)
                                  .arg(candidates.size())
                                  .arg(result.status > 0 ? result.status : -1)
                                  .arg(result.ok() ? QStringLiteral("nil") : result.errorText, address.left(100)));
        }
        // Widgets may only be touched on the main thread, and the next attempt has to start there
        // as well.
        platform::dispatchMain([sheet, image, candidates, index] {
            if (!sheet)
                return;
            if (image.isNull())
                sheet->loadThumbnailFromCandidates(candidates, index + 1);
            else
                sheet->setThumbnail(image);
        });
    });
}

// Swaps the placeholder for the picture and keeps the unscaled image in m_thumbnailImage.
void VideoPreviewSheet::setThumbnail(const QImage &image) {
    m_thumbnailImage = image;
    // The bounds are square, so a portrait picture may become up to 240 high, taller than the
    // placeholder.
    const QPixmap pixmap = roundedPixmap(image, QSize(kThumbnailWidth, kThumbnailWidth), devicePixelRatioF());
    m_thumbnail->setPixmap(pixmap);
    // The label is sized in logical pixels: at ratio 2, a 480x270 pixmap needs a label of 240x135.
    m_thumbnail->setFixedSize(pixmap.deviceIndependentSize().toSize());
    m_thumbnail->setVisible(true);
    m_thumbnailPlaceholder->setVisible(false);
}

} // namespace tarvio::ui
