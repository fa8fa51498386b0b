/*
 * Presents what is known about one downloadable file and collects a base name for it. The static
 * functions initialFileName() and infoRows() turn the metadata into plain values, and the
 * constructor lays these out as header, body and footer. The metadata is constant after
 * construction, so there is no refresh; only the name field can be edited. The download button,
 * Return and Enter all meet in requestDownload(), which emits nothing while the button is
 * disabled.
 */
#include "ui/sheets/http_file_preview_sheet.h"

#include "sites/direct_http_file_rules.h"
#include "storage/localization.h"
#include "ui/widgets/action_button.h"
#include "ui/widgets/byte_text.h"
#include "ui/widgets/text_elision.h"
#include "ui/widgets/ui_style.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QShortcut>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cstdlib>

namespace tarvio::ui {
namespace {

constexpr int kInset = 24;
constexpr int kLabelWidth = 72;
constexpr int kLabelSpacing = 12;

// The ascent of the first line of `text` as a label draws it, fallback fonts included: a
// Chinese label stands taller than a Latin value of the same font size.
qreal firstLineAscent(const QString &text, const QFont &font) {
    // Only the text before the first line break is measured, since only the first lines have to
    // match.
    QTextLayout layout(text.section(QLatin1Char('\n'), 0, 0), font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid())
        line.setLineWidth(1e6);
    layout.endLayout();
    return line.isValid() ? line.ascent() : 0;
}

// Moves the one of `a` and `b` whose first line has the smaller ascent down, so that both first
// lines stand on one baseline.
void alignFirstBaselines(QLabel *a, QLabel *b) {
    // With ascents of 14 for a and 11 for b the difference is 3, and b gets a top margin of 3.
    // This works only if both labels are aligned to the top of their row. The call replaces all
    // four margins of the label it moves.
    const int difference = qRound(firstLineAscent(a->text(), a->font()) - firstLineAscent(b->text(), b->font()));
    (difference > 0 ? b : a)->setContentsMargins(0, std::abs(difference), 0, 0);
}

} // namespace

QString HTTPFilePreviewSheet::initialFileName(const DirectHTTPFileMetadata &metadata) {
    const QString &suggested = metadata.suggestedFileName;
    const QString extension = pathExtension(suggested);
    // The extra 1 is the dot. For "report.final.pdf" with the extension "pdf", 16 - 3 - 1 leaves
    // the first 12 characters, "report.final".
    const QString base = extension.isEmpty() ? suggested : suggested.left(suggested.size() - extension.size() - 1);
    if (!base.isEmpty() && base != suggested)
        return DirectHTTPFileNameResolver::sanitizeFileName(base);
    // Reached when the suggested name has no extension to cut or nothing in front of it. remove()
    // takes out each match, not just one at the end, and respects case: with the extension "pdf",
    // ".PDF" stays.
    QString stripped = suggested;
    // With an empty extension the pattern would be a lone dot, and every dot in the name would be
    // removed.
    if (!metadata.fileExtension.isEmpty())
        stripped.remove(QLatin1Char('.') + metadata.fileExtension, Qt::CaseSensitive);
    return DirectHTTPFileNameResolver::sanitizeFileName(stripped);
}

QList<HTTPFilePreviewSheet::InfoRow> HTTPFilePreviewSheet::infoRows(const DirectHTTPFileMetadata &metadata,
                                                                    const QString &downloadPath) {
    // A length of 0 counts as unknown, just like a missing one.
    const bool knownSize = metadata.contentLength && *metadata.contentLength > 0;
    return {
        {QStringLiteral("directHTTP.size"),
         knownSize ? ByteText::bytes(*metadata.contentLength) : L(QStringLiteral("directHTTP.unknownSize"))},
        {QStringLiteral("directHTTP.type"), metadata.mimeType.value_or(metadata.fileExtension.toUpper())},
        {QStringLiteral("directHTTP.source"), metadata.sourceHost},
        {QStringLiteral("directHTTP.connection"), L(metadata.acceptsRanges ? QStringLiteral("directHTTP.rangeSupported")
                                                                           : QStringLiteral("directHTTP.singleConnection"))},
        {QStringLiteral("directHTTP.saveTo"), downloadPath},
    };
}

// The parameter is moved into the member, so the body has to read m_metadata and not metadata.
HTTPFilePreviewSheet::HTTPFilePreviewSheet(DirectHTTPFileMetadata metadata, const QString &downloadPath, QWidget *parent)
    : QWidget(parent), m_metadata(std::move(metadata)) {
    setFixedWidth(kWidth);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header: the title and the extension in a capsule.
    auto *header = new QHBoxLayout;
    header->setContentsMargins(kInset, 20, kInset, 12);
    header->addWidget(UiStyle::label(L(QStringLiteral("directHTTP.previewTitle")), UiStyle::font(16, QFont::DemiBold),
                                     UiStyle::label(), this));
    header->addStretch();
    m_badge = UiStyle::label(m_metadata.fileExtension.toUpper(), UiStyle::font(11, QFont::Bold), UiStyle::blue(), this);
    // A QLabel otherwise decides for itself whether a text is rich text; the extension comes with
    // the link's metadata and is to be shown character for character.
    m_badge->setTextFormat(Qt::PlainText);
    m_badge->setStyleSheet(QStringLiteral("QLabel{background:%1;border-radius:9px;padding:3px 8px;}")
                               .arg(UiStyle::css(UiStyle::withOpacity(UiStyle::blue(), 0.12))));
    // Without an extension the capsule would be an empty coloured shape, so it is hidden.
    m_badge->setVisible(!m_metadata.fileExtension.isEmpty());
    header->addWidget(m_badge);
    column->addLayout(header);
    column->addWidget(UiStyle::divider(Qt::Horizontal, this));

    auto *body = new QVBoxLayout;
    body->setContentsMargins(kInset, 18, kInset, 18);
    body->setSpacing(14);

    // The editable base name with its fixed extension after it.
    auto *nameBlock = new QVBoxLayout;
    nameBlock->setSpacing(6);
    nameBlock->addWidget(UiStyle::label(L(QStringLiteral("directHTTP.fileName")), UiStyle::font(12, QFont::Medium),
                                        UiStyle::secondaryLabel(), this));
    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    m_fileName = new QLineEdit(initialFileName(m_metadata), this);
    m_fileName->setFont(UiStyle::font(13));
    m_fileName->setStyleSheet(QStringLiteral("QLineEdit{background:%1;border:1px solid %2;border-radius:6px;padding:4px 7px;}"
                                             "QLineEdit:focus{border:1px solid %3;}")
                                  .arg(UiStyle::css(UiStyle::controlBackground()),
                                       UiStyle::css(UiStyle::withOpacity(UiStyle::label(), 0.22)),
                                       UiStyle::css(UiStyle::accent())));
    m_fileName->setAccessibleName(L(QStringLiteral("directHTTP.fileName")));
    nameRow->addWidget(m_fileName, 1);
    m_extension = UiStyle::label(QLatin1Char('.') + m_metadata.fileExtension, UiStyle::font(13), UiStyle::secondaryLabel(), this);
    m_extension->setTextFormat(Qt::PlainText);
    m_extension->setMinimumWidth(42);
    m_extension->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    nameRow->addWidget(m_extension);
    nameBlock->addLayout(nameRow);
    body->addLayout(nameBlock);

    // Size, type, source, connection, destination: label and value on one baseline; a long
    // value takes two lines at most, its middle left out.
    auto *info = new QVBoxLayout;
    info->setSpacing(8);
    // 560 - 2 * 24 - 72 - 12 = 428 pixels, the width the layout leaves for a value. It is computed
    // because the labels have not been laid out yet when their texts are fitted; a change to the
    // margins or the spacing has to show up here too.
    const int valueWidth = kWidth - 2 * kInset - kLabelWidth - kLabelSpacing;
    for (const InfoRow &row : infoRows(m_metadata, downloadPath)) {
        auto *line = new QHBoxLayout;
        line->setSpacing(kLabelSpacing);
        QLabel *label = UiStyle::label(L(row.labelKey), UiStyle::font(12), UiStyle::secondaryLabel(), this);
        label->setFixedWidth(kLabelWidth);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        line->addWidget(label, 0, Qt::AlignTop);
        QLabel *value = UiStyle::label(QString(), UiStyle::font(12), UiStyle::label(), this);
        value->setTextFormat(Qt::PlainText);
        // The label gets the shortened text, so selecting it with the mouse yields the shortened
        // form; the full value is in the tooltip.
        value->setText(TextElision::fitToLines(row.value, value->font(), valueWidth, 2, Qt::ElideMiddle));
        value->setToolTip(row.value);
        value->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Ignored keeps the text's own width from becoming the label's minimum, so a long unbroken
        // line cannot press against the fixed width of the sheet.
        value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        line->addWidget(value, 1, Qt::AlignTop);
        // Has to come after the text is set, since it measures the text and font that each label
        // holds at this moment.
        alignFirstBaselines(label, value);
        info->addLayout(line);
        m_values.append(value);
    }
    body->addLayout(info);
    column->addLayout(body);
    column->addWidget(UiStyle::divider(Qt::Horizontal, this));

    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(kInset, 14, kInset, 14);
    m_cancel = new ActionButton(L(QStringLiteral("btn.cancel")), QStringLiteral("xmark"), ActionButton::Style::bordered(), this);
    m_download = new ActionButton(L(QStringLiteral("btn.download")), QStringLiteral("arrow.down.to.line"),
                                  ActionButton::Style::filled(UiStyle::blue()), this);
    m_download->setObjectName(QStringLiteral("downloadButton"));
    footer->addWidget(m_cancel);
    footer->addStretch();
    footer->addWidget(m_download);
    column->addLayout(footer);

    connect(m_cancel, &QPushButton::clicked, this, &HTTPFilePreviewSheet::cancelRequested);
    connect(m_download, &QPushButton::clicked, this, &HTTPFilePreviewSheet::requestDownload);
    // A name made only of spaces counts as empty. The field got its first text before this
    // connection existed, so the function is also called once by hand.
    const auto syncDownload = [this] { m_download->setEnabled(!m_fileName->text().trimmed().isEmpty()); };
    connect(m_fileName, &QLineEdit::textChanged, this, syncDownload);
    syncDownload();
    // Shortcuts of the sheet, also while the name field has the focus.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &HTTPFilePreviewSheet::cancelRequested);
    // Qt reports the main Return key and the keypad's Enter as different keys, so each needs its
    // own shortcut.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto *confirm = new QShortcut(QKeySequence(key), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
        connect(confirm, &QShortcut::activated, this, &HTTPFilePreviewSheet::requestDownload);
    }
    // Whoever gives the sheet the keyboard gives it to the name.
    setFocusProxy(m_fileName);
}

// The shortcuts work independently of the button's state, so the check for an empty name has to be
// repeated here by asking the button. The text goes out untrimmed, although syncDownload judged it
// trimmed.
void HTTPFilePreviewSheet::requestDownload() {
    if (!m_download->isEnabled())
        return;
    emit downloadRequested(m_fileName->text());
}

} // namespace tarvio::ui
