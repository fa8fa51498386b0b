/*
 * Draws one task per list row and answers where its parts lie, so painting and hit testing share
 * one geometry. paint() reads the task from the model index, then draws background, ring,
 * thumbnail, texts, status line and buttons from left to right. The static helpers turn a task
 * into texts, colours, badges and rectangles without touching the view state. That state is the
 * hover position, the decoded thumbnails and the ring moves; paint() updates the last two through
 * mutable members while it draws. Ring moves and remote images finish later and are announced by
 * signals, and this code requests no repaint itself.
 */
#include "ui/list/task_row_delegate.h"

#include "manager/download_manager.h"
#include "sites/inner_tube_client_config.h"
#include "storage/localization.h"
#include "ui/widgets/progress_ring.h"
#include "ui/list/thumbnail_loader.h"
#include "ui/widgets/byte_text.h"
#include "ui/widgets/ui_style.h"

#include <QFileInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

namespace tarvio::ui {
namespace {

// Both buttonRect() and textWidth() build on these distances, and paint() walks the same columns.
// A change here moves the drawing and the click areas together.
constexpr int kPaddingX = 24;
constexpr int kSpacing = 12;
constexpr int kButtonSpacing = 6;
constexpr int kThumbnailWidth = 96;
constexpr int kThumbnailHeight = 54;
const QString kSeparator = QStringLiteral("\u00B7");

// One known codec, video or audio, is enough. This decides whether a completed task gets a play
// button and a play menu item.
bool isPlayable(const DownloadItem &item) { return item.videoCodec.has_value() || item.audioCodec.has_value(); }

// Lowers the whole text first, then raises the first character after each run of spaces. Only
// white space starts a word, so "foo-bar BAZ" becomes "Foo-bar Baz", and a leading digit uses up
// the word start: "3sat tv" becomes "3sat Tv".
QString capitalisedWords(const QString &text) {
    QString result = text.toLower();
    bool atWordStart = true;
    for (QChar &c : result) {
        if (c.isSpace()) {
            atWordStart = true;
        } else if (atWordStart) {
            c = c.toUpper();
            atWordStart = false;
        }
    }
    return result;
}

// The texts of a row's status line after its badges and duration, left to right: what each says
// of a task (nothing leaves it out), its size, weight and colour, and how long it stays when room
// runs out (higher stays longer).
struct RowText {
    std::optional<QString> (*text)(const DownloadItem &);
    int pixelSize;
    QFont::Weight weight;
    // A function rather than a stored colour, so it is asked again at each layout and can depend
    // on the task.
    QColor (*color)(const DownloadItem &);
    int keep;
};

QColor secondaryColor(const DownloadItem &) { return UiStyle::secondaryLabel(); }

// The order here is the order on the line; `keep` is independent of it. The values share one scale
// with the badges (50 and down) and the duration (60) in statusLine(), where anything from 90 up
// is not dropped. A new entry needs a value chosen against all of these.
const RowText kRowTexts[] = {
    {[](const DownloadItem &item) -> std::optional<QString> { return UiStyle::shortDateTime(item.createdAt); }, 11,
     QFont::Normal, [](const DownloadItem &) { return UiStyle::tertiaryLabel(); }, 70},
    {[](const DownloadItem &item) -> std::optional<QString> { return TaskRowDelegate::sizeText(item); }, 12,
     QFont::Normal, secondaryColor, 80},
    // A transfer that waits to try again says so, and why, where its state stands: no bytes move
    // meanwhile.
    {[](const DownloadItem &item) -> std::optional<QString> {
         return TaskRowDelegate::retryText(item).value_or(TaskRowDelegate::stateText(item.state));
     },
     12, QFont::Medium,
     [](const DownloadItem &item) {
         // Must test the same condition as the text above, or a retry message would take the
         // colour of the downloading state.
         return TaskRowDelegate::retryText(item) ? UiStyle::orange() : TaskRowDelegate::stateTextColor(item.state);
     },
     100},
    // Why a task failed stays with its state, cut short where the line ends (the row's tooltip
    // holds the whole text); what else the row says gives way to it.
    {TaskRowDelegate::failureText, 11, QFont::Normal, secondaryColor, 95},
    {[](const DownloadItem &item) -> std::optional<QString> {
         // The rate is left out during a retry wait, since the retry text already stands for both
         // state and speed.
         return TaskRowDelegate::retryText(item) ? std::nullopt : TaskRowDelegate::activityText(item);
     },
     12, QFont::Medium, secondaryColor, 90},
};

void fillRounded(QPainter &painter, const QRectF &rect, double radius, const QColor &color) {
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    painter.fillPath(path, color);
}

} // namespace

// The frame timer is a child of the delegate and stays idle until shownProgress() sees a changed
// target. It then ticks about 60 times a second and stops itself.
TaskRowDelegate::TaskRowDelegate(ThumbnailLoader &thumbnails, std::function<bool(const QUuid &)> isSelected,
                                 QObject *parent)
    : QStyledItemDelegate(parent), m_loader(thumbnails), m_isSelected(std::move(isSelected)), m_frames(new QTimer(this)) {
    m_frames->setInterval(16);
    connect(m_frames, &QTimer::timeout, this, [this] {
        // Emitted before the check below, so the tick that finds all moves finished still
        // announces one last frame, in which the rings can reach their targets.
        emit animationFrame();
        bool moving = false;
        for (const RingMove &move : std::as_const(m_rings))
            moving = moving || move.started.elapsed() < kProgressAnimationMs;
        // One timer serves all rings, so it may stop only when no ring is within its 300 ms. The
        // next change of progress starts it again.
        if (!moving)
            m_frames->stop();
    });
}

// Keeps one move per task and works out the position from elapsed time at each call, so a late or
// skipped frame does not slow the ring down. It is const because paint() is; the move table is
// mutable for that reason.
double TaskRowDelegate::shownProgress(const DownloadItem &item) const {
    const double target = ProgressRing::shownFraction(item.progress);
    auto it = m_rings.find(item.id);
    if (it == m_rings.end()) {
        // A row seen for the first time shows its progress as it is.
        RingMove still{target, target, {}};
        // The clock must run even for a ring at rest, because elapsed() on a QElapsedTimer that
        // was not started is undefined. With `from` equal to `to`, the elapsed time has no effect
        // on the result.
        still.started.start();
        m_rings.insert(item.id, still);
        return target;
    }
    // Eases in over the first half and out over the second. From 0.2 to 0.6 after 75 ms: t is
    // 0.25, eased is 2 * 0.0625 = 0.125, and the ring shows 0.2 + 0.4 * 0.125 = 0.25. After 300 ms
    // t stays at 1, which gives `to`.
    auto at = [](const RingMove &move) {
        const double t = std::min(1.0, move.started.elapsed() / double(kProgressAnimationMs));
        const double eased = t < 0.5 ? 2 * t * t : 1 - 2 * (1 - t) * (1 - t);
        return move.from + (move.to - move.from) * eased;
    };
    if (it->to != target) {
        // The current position has to be taken before `to` and the clock change, as it is computed
        // from both. A ring caught halfway then goes on from where it stands instead of jumping.
        it->from = at(*it);
        it->to = target;
        it->started.restart();
        if (!m_frames->isActive())
            m_frames->start();
    }
    return at(*it);
}

// Gives five buttons for a completed task with a known codec and four otherwise. Every state but
// downloading gets the start button, a completed task included. The length of this list is the
// `count` that buttonRect() needs.
QList<RowAction> TaskRowDelegate::buttons(const DownloadItem &item) {
    QList<RowAction> result{RowAction::details};
    if (item.state == DownloadState::completed && isPlayable(item))
        result.append(RowAction::play);
    result.append(item.state == DownloadState::downloading ? RowAction::pause : RowAction::start);
    result.append(RowAction::reveal);
    result.append(RowAction::remove);
    return result;
}

// Unlike the buttons, the menu offers no start for a completed task. Such a task without a codec
// begins straight with the reveal item.
QList<std::optional<RowAction>> TaskRowDelegate::contextMenu(const DownloadItem &item) {
    QList<std::optional<RowAction>> result;
    switch (item.state) {
    case DownloadState::paused:
    case DownloadState::waiting:
    case DownloadState::failed:
        result.append(RowAction::start);
        break;
    case DownloadState::downloading:
        result.append(RowAction::pause);
        break;
    case DownloadState::completed:
        if (isPlayable(item))
            result.append(RowAction::play);
        break;
    }
    result.append(RowAction::reveal);
    result.append(std::nullopt);
    result.append(RowAction::details);
    result.append(std::nullopt);
    result.append(RowAction::remove);
    return result;
}

// The buttons are aligned to the right edge, so the same position moves when the count changes. In
// a row 800 wide starting at 0, four buttons take 4 * 28 + 3 * 6 = 130 pixels: the first starts at
// 800 - 24 - 130 = 646, the last at 748, ending 24 before the edge.
QRect TaskRowDelegate::buttonRect(const QRect &row, int position, int count) {
    const int totalWidth = count * kButtonSize + (count - 1) * kButtonSpacing;
    const int left = row.right() + 1 - kPaddingX - totalWidth + position * (kButtonSize + kButtonSpacing);
    // QRect::center() rounds down for an even height, hence the + 1. A row of 92 at top 0 has its
    // centre at 45, so the button starts at 45 - 14 + 1 = 32 and leaves 32 pixels below as well.
    return QRect(left, row.center().y() - kButtonSize / 2 + 1, kButtonSize, kButtonSize);
}

// Rebuilds the same list and rectangles that paintButtons() draws, so a click meets what is on
// screen. A point in the 6 pixel gap between two buttons hits none.
std::optional<RowAction> TaskRowDelegate::buttonAt(const QRect &row, const DownloadItem &item, const QPoint &point) {
    const QList<RowAction> actions = buttons(item);
    for (int i = 0; i < actions.size(); ++i) {
        if (buttonRect(row, i, static_cast<int>(actions.size())).contains(point))
            return actions[i];
    }
    return std::nullopt;
}

// These are SF Symbols names, handed to UiStyle::symbolPixmap() when the buttons are painted.
QString TaskRowDelegate::symbol(RowAction action) {
    switch (action) {
    case RowAction::details:
        return QStringLiteral("info.circle");
    case RowAction::play:
        return QStringLiteral("play.fill");
    case RowAction::start:
        return QStringLiteral("arrow.down.to.line");
    case RowAction::pause:
        return QStringLiteral("pause.fill");
    case RowAction::reveal:
        return QStringLiteral("folder");
    case RowAction::remove:
        return QStringLiteral("trash");
    }
    return {};
}

// Serves as the icon colour at rest and as the fill of the button under the pointer.
QColor TaskRowDelegate::color(RowAction action) {
    switch (action) {
    case RowAction::play:
        return UiStyle::green();
    case RowAction::pause:
        return UiStyle::secondaryLabel();
    case RowAction::remove:
        return UiStyle::red();
    default:
        return UiStyle::blue();
    }
}

QString TaskRowDelegate::tooltip(RowAction action) {
    switch (action) {
    case RowAction::details:
        return L(QStringLiteral("btn.viewDetails"));
    case RowAction::play:
        return L(QStringLiteral("btn.play"));
    case RowAction::start:
        return L(QStringLiteral("btn.download"));
    case RowAction::pause:
        return L(QStringLiteral("btn.pause"));
    case RowAction::reveal:
        return L(QStringLiteral("btn.showInFinder"));
    case RowAction::remove:
        return L(QStringLiteral("btn.delete"));
    }
    return {};
}

QString TaskRowDelegate::menuTitle(RowAction action) {
    switch (action) {
    case RowAction::details:
        return L(QStringLiteral("ctxmenu.viewDetails"));
    case RowAction::play:
        return L(QStringLiteral("ctxmenu.play"));
    case RowAction::start:
        return L(QStringLiteral("ctxmenu.start"));
    case RowAction::pause:
        return L(QStringLiteral("ctxmenu.pause"));
    case RowAction::reveal:
        return L(QStringLiteral("ctxmenu.showInFinder"));
    case RowAction::remove:
        return L(QStringLiteral("ctxmenu.delete"));
    }
    return {};
}

// The menu differs from the buttons only for start and pause. Start appears as "play" here, which
// does not clash with the play action's "play.fill", since contextMenu() offers the two in
// different states.
QString TaskRowDelegate::menuSymbol(RowAction action) {
    switch (action) {
    case RowAction::start:
        return QStringLiteral("play");
    case RowAction::pause:
        return QStringLiteral("pause");
    default:
        return symbol(action);
    }
}

// The key is put together from the state's raw value, so a new or renamed state needs a matching
// "state." entry in the localised texts.
QString TaskRowDelegate::stateText(DownloadState state) {
    return L(QStringLiteral("state.") + rawValue(state));
}

// A failed task without a recorded reason also gives nothing, and the status line then shows its
// state alone.
std::optional<QString> TaskRowDelegate::failureText(const DownloadItem &item) {
    if (item.state != DownloadState::failed || !item.failureReason)
        return std::nullopt;
    return item.failureReason->text();
}

// The state is checked as well as the retry data, so a retry value still held by a paused or
// failed task is ignored.
std::optional<QString> TaskRowDelegate::retryText(const DownloadItem &item) {
    if (item.state != DownloadState::downloading || !item.retry)
        return std::nullopt;
    // The three values go into a single arg() call, which replaces all places in one pass. With
    // chained calls, a "%1" inside the reason text could be taken for a place to fill.
    return L(QStringLiteral("status.retrying"))
        .arg(QString::number(item.retry->attempt), QString::number(item.retry->attempts), item.retry->reason.text());
}

QColor TaskRowDelegate::stateTextColor(DownloadState state) {
    switch (state) {
    case DownloadState::downloading:
        return UiStyle::blue();
    case DownloadState::paused:
        return UiStyle::secondaryLabel();
    case DownloadState::completed:
        return QColor::fromRgbF(0.06f, 0.7f, 0.55f);
    case DownloadState::waiting:
        return UiStyle::orange();
    case DownloadState::failed:
        return UiStyle::red();
    }
    return UiStyle::label();
}

// Before the first byte and after completion the total stands alone; between them the downloaded
// amount goes in front of it.
QString TaskRowDelegate::sizeText(const DownloadItem &item) {
    const QString total = ByteText::size(item.totalBytes);
    if (item.downloadedBytes <= 0 || item.state == DownloadState::completed)
        return total;
    return ByteText::bytes(item.downloadedBytes) + QStringLiteral(" / ") + total;
}

std::optional<QString> TaskRowDelegate::activityText(const DownloadItem &item) {
    switch (item.activity) {
    case RowActivity::none:
        return std::nullopt;
    case RowActivity::transfer:
        return ByteText::rate(item.bytesPerSecond);
    case RowActivity::refreshingLink:
        return L(QStringLiteral("status.refreshingUrl"));
    case RowActivity::merging:
        return L(QStringLiteral("status.merging"));
    case RowActivity::postProcessing:
        return L(QStringLiteral("status.postProcessing"));
    case RowActivity::subtitleProcessing:
        return L(QStringLiteral("status.subtitleProcessing"));
    }
    return std::nullopt;
}

// The order counts twice: it is the order on the line, and statusLine() drops from the end of this
// list first. With all seven present, the audio client's badge goes first and the site name last.
QList<TaskRowDelegate::Badge> TaskRowDelegate::badges(const DownloadItem &item) {
    QList<Badge> result;
    // A value that is there but empty shows no tag: an empty tag reads as a fault.
    const auto add = [&](const std::optional<QString> &text, const QColor &color) {
        if (text && !text->trimmed().isEmpty())
            result.append({*text, color});
    };
    if (item.siteName)
        add(capitalisedWords(*item.siteName), UiStyle::green());
    add(item.videoFormat, UiStyle::blue());
    // A localisation key takes precedence over the plain label, which is used only when the task
    // has no key.
    add(item.qualityLabelKey ? std::optional<QString>(L(*item.qualityLabelKey)) : item.qualityLabel, UiStyle::orange());
    add(item.videoCodec, UiStyle::teal());
    if (item.videoClientId)
        add(InnerTubeClientConfig::clientCode(*item.videoClientId), UiStyle::indigo());
    add(item.audioCodec, UiStyle::purple());
    if (item.audioClientId)
        add(InnerTubeClientConfig::clientCode(*item.audioClientId), UiStyle::mint());
    return result;
}

// Only records the position; whoever calls this has to ask for the repaint. The index is stored as
// a persistent one, so it follows its row when others are inserted or removed and turns invalid
// when the row itself goes.
void TaskRowDelegate::setHover(const QModelIndex &index, const QPoint &point) {
    m_hovered = index;
    m_hoverPoint = point;
}

// Tries in turn the entry kept for this path, the local file, the loader's cached image and at
// last a request. Images are kept at up to twice the drawn size, which leaves detail for a display
// with a pixel ratio of 2: 1280 x 720 becomes 192 x 108, drawn at 96 x 54.
QPixmap TaskRowDelegate::thumbnail(const DownloadItem &item) const {
    const QString path = item.thumbnailPath.value_or(QString());
    const auto it = m_thumbnails.constFind(item.id);
    if (it != m_thumbnails.constEnd() && it->path == path)
        return it->pixmap;
    // A new path is decoded once; a path that does not decode keeps the image shown so far and
    // is remembered, so it is not read again on every paint.
    Thumbnail entry{path, it != m_thumbnails.constEnd() ? it->pixmap : QPixmap()};
    if (!path.isEmpty() && QFileInfo(path).isFile()) {
        const QPixmap decoded(path);
        if (!decoded.isNull())
            entry.pixmap = decoded.scaled(kThumbnailWidth * 2, kThumbnailHeight * 2, Qt::KeepAspectRatio,
                                          Qt::SmoothTransformation);
    }
    if (entry.pixmap.isNull() && item.thumbnailUrl) {
        // Fetched earlier (by an earlier list of this window, or the detail view): no request.
        if (const QImage fetched = m_loader.cached(*item.thumbnailUrl); !fetched.isNull())
            entry.pixmap = QPixmap::fromImage(fetched.scaled(kThumbnailWidth * 2, kThumbnailHeight * 2, Qt::KeepAspectRatio,
                                                             Qt::SmoothTransformation));
    }
    // Stored even when the pixmap is null, so later paints with the same path return at the top.
    // It is also stored before the request, so the callback fills an entry that already holds its
    // path.
    m_thumbnails.insert(item.id, entry);
    if (entry.pixmap.isNull() && item.thumbnailUrl && !m_fetched.contains(item.id)) {
        // Marked before the answer is known and not cleared on failure: a task whose image could
        // not be fetched is not asked for again by this delegate.
        m_fetched.insert(item.id);
        const QUuid id = item.id;
        // This method is const because paint() is, but the callback emits a signal, which a const
        // pointer does not allow.
        auto *self = const_cast<TaskRowDelegate *>(this);
        m_loader.fetch(*item.thumbnailUrl, self, [self, id](const QImage &image) {
            if (image.isNull())
                return;
            // Looked up again by identity, since the table may have changed while the request ran.
            // An image decoded from the local file in the meantime stays.
            auto &shown = self->m_thumbnails[id];
            if (shown.pixmap.isNull())
                shown.pixmap = QPixmap::fromImage(
                    image.scaled(kThumbnailWidth * 2, kThumbnailHeight * 2, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            emit self->thumbnailLoaded(id);
        });
    }
    return entry.pixmap;
}

// The left edge must add up to the same columns that paint() steps through. In a row 800 wide with
// four buttons the text ends at 646 - 12 = 634, with five at 600. In a very narrow row the result
// is 0 rather than negative.
int TaskRowDelegate::textWidth(const QRect &row, const DownloadItem &item, bool thumbnailColumn) {
    const int left = row.left() + kPaddingX + ProgressRing::kSize + kSpacing + (thumbnailColumn ? kThumbnailWidth + kSpacing : 0);
    const int buttonsLeft = buttonRect(row, 0, static_cast<int>(buttons(item).size())).left();
    return std::max(0, buttonsLeft - kSpacing - left);
}

// The 800 is only a fallback for when the view gives no width yet; the height does not depend on
// the task.
QSize TaskRowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const {
    return QSize(option.rect.width() > 0 ? option.rect.width() : 800, kRowHeight);
}

// An index that holds no task draws nothing, not even a background. The painter is saved and
// restored around the rest, so no font, pen or hint leaks into the next row.
void TaskRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const {
    const auto variant = index.data(DownloadItemsModel::ItemRole);
    if (!variant.canConvert<DownloadItem>())
        return;
    const DownloadItem item = variant.value<DownloadItem>();
    const QRect row = option.rect;
    const bool hovered = m_hovered.isValid() && m_hovered == index;
    const bool selected = m_isSelected && m_isSelected(item.id);

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);

    QColor background;
    // Selection wins over hover, and hover over the alternating shade.
    if (selected)
        background = UiStyle::withOpacity(UiStyle::accent(), 0.12);
    else if (hovered)
        background = UiStyle::withOpacity(UiStyle::accent(), 0.05);
    else if (index.row() % 2 == 0)
        background = UiStyle::windowBackground();
    else
        background = UiStyle::withOpacity(UiStyle::controlBackground(), 0.3);
    // Most of the backgrounds are translucent, so the opaque window colour goes underneath first.
    // Without it they would blend with whatever was painted there before.
    painter->fillRect(row, UiStyle::windowBackground());
    painter->fillRect(row, background);
    painter->fillRect(QRect(row.left(), row.bottom(), row.width(), 1), UiStyle::separator());

    int x = row.left() + kPaddingX;
    ProgressRing::paint(*painter, QRectF(x, row.center().y() - ProgressRing::kSize / 2.0 + 1, ProgressRing::kSize,
                                         ProgressRing::kSize),
                        shownProgress(item), item.state, item.progress);
    x += ProgressRing::kSize + kSpacing;

    const QPixmap image = thumbnail(item);
    const QRect thumbRect(x, row.center().y() - kThumbnailHeight / 2 + 1, kThumbnailWidth, kThumbnailHeight);
    // The condition has to match the two branches below that move `x` past the thumbnail column,
    // the image and its placeholder. Otherwise the texts would run under the buttons or end too
    // early.
    const int textWidth = TaskRowDelegate::textWidth(row, item, !image.isNull() || item.thumbnailUrl);
    if (!image.isNull()) {
        // The image keeps its proportions and is centred in the column: 144 x 108 is drawn as 72 x
        // 54. `x` still moves on by the full 96, so the texts of all rows with a thumbnail line
        // up.
        QSize fitted = image.size().scaled(thumbRect.size(), Qt::KeepAspectRatio);
        QRect target(QPoint(0, 0), fitted);
        target.moveCenter(thumbRect.center());
        QPainterPath clip;
        clip.addRoundedRect(target, 4, 4);
        painter->save();
        painter->setClipPath(clip);
        painter->drawPixmap(target, image);
        painter->restore();
        x += kThumbnailWidth + kSpacing;
    } else if (item.thumbnailUrl) {
        fillRounded(*painter, thumbRect, 4, UiStyle::controlBackground());
        painter->setPen(QPen(UiStyle::separator(), 1));
        // The half pixel inset puts the 1 pixel border inside the rectangle instead of across its
        // edge.
        painter->drawRoundedRect(QRectF(thumbRect).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        x += kThumbnailWidth + kSpacing;
    }

    const QFont nameFont = UiStyle::font(14, QFont::Medium);
    const QFont urlFont = UiStyle::font(12);
    const int nameHeight = QFontMetrics(nameFont).height();
    const int urlHeight = QFontMetrics(urlFont).height();
    const int statusHeight = 18;
    // The three lines are centred as one block with 4 pixels between them. With font heights of 17
    // and 15 the block is 58 high and starts at 45 - 29 + 1 = 17 in a row at top 0, leaving 17
    // below.
    const int blockHeight = nameHeight + 4 + urlHeight + 4 + statusHeight;
    int y = row.center().y() - blockHeight / 2 + 1;

    painter->setFont(nameFont);
    painter->setPen(UiStyle::label());
    painter->drawText(QRect(x, y, textWidth, nameHeight), Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(nameFont).elidedText(item.fileName, Qt::ElideRight, textWidth));
    y += nameHeight + 4;
    painter->setFont(urlFont);
    painter->setPen(UiStyle::secondaryLabel());
    // Cut in the middle, so both the host and the end of the address stay readable.
    painter->drawText(QRect(x, y, textWidth, urlHeight), Qt::AlignLeft | Qt::AlignVCenter,
                      QFontMetrics(urlFont).elidedText(item.url, Qt::ElideMiddle, textWidth));
    y += urlHeight + 4;
    paintStatusLine(*painter, QRect(x, y, textWidth, statusHeight), item);

    paintButtons(*painter, row, item, hovered);
    painter->restore();
}

// Works in three steps: collect every element with its rank, drop the weakest until the rest fits,
// then give out positions. It paints nothing; paintStatusLine() draws the result, and the fonts
// and paddings used for measuring here must agree with it.
QList<TaskRowDelegate::StatusElement> TaskRowDelegate::statusLine(const DownloadItem &item, int width) {
    constexpr int kGap = 4;
    constexpr int kClockWidth = 12;
    const QFont badgeFont = UiStyle::font(11, QFont::Medium);
    const QFont separatorWidthFont = UiStyle::font(12);
    const int separatorWidth = QFontMetrics(separatorWidthFont).horizontalAdvance(kSeparator) + kGap;
    const QColor secondary = UiStyle::secondaryLabel();

    // Every element with how long it stays when room runs out: higher stays longer.
    QList<std::pair<StatusElement, int>> all;
    const QList<Badge> itemBadges = badges(item);
    // Ranks run from 50 for the first badge down by one each, so all badges go before the duration
    // at 60.
    for (qsizetype i = 0; i < itemBadges.size(); ++i)
        all.emplaceBack(StatusElement{StatusElement::Kind::badge, itemBadges[i].text, badgeFont, itemBadges[i].color},
                        int(50 - i));
    if (const auto duration = item.durationText())
        all.emplaceBack(StatusElement{StatusElement::Kind::duration, *duration, UiStyle::font(11), secondary}, 60);
    for (const RowText &element : kRowTexts) {
        if (const auto value = element.text(item))
            all.emplaceBack(StatusElement{StatusElement::Kind::text, *value, UiStyle::font(element.pixelSize, element.weight),
                                          element.color(item), true},
                            element.keep);
    }

    // Includes what paintStatusLine() draws around the text, 10 pixels of badge padding or 12 for
    // the clock, and the gap after the element.
    auto ownWidth = [](const StatusElement &element) {
        const int advance = QFontMetrics(element.font).horizontalAdvance(element.text);
        switch (element.kind) {
        case StatusElement::Kind::badge:
            return advance + 10 + kGap;
        case StatusElement::Kind::duration:
            return kClockWidth + advance + kGap;
        case StatusElement::Kind::text:
            break;
        }
        return advance + kGap;
    };
    // A separator stands before a text only when something stands before it.
    auto lineWidth = [&](const QList<std::pair<StatusElement, int>> &elements) {
        int total = 0;
        for (qsizetype i = 0; i < elements.size(); ++i)
            total += ownWidth(elements[i].first) + (elements[i].first.separated && i > 0 ? separatorWidth : 0);
        // The gap after the last element is not needed, so a line that fits exactly loses nothing.
        return total - (elements.isEmpty() ? 0 : kGap);
    };
    constexpr int kAlwaysKept = 90;
    // The width is measured anew after each removal, because a text that becomes the first element
    // also loses its separator. Each pass removes one element or ends the loop, and the original
    // order is kept.
    while (lineWidth(all) > width) {
        auto weakest = all.end();
        for (auto it = all.begin(); it != all.end(); ++it) {
            if (it->second < kAlwaysKept && (weakest == all.end() || it->second < weakest->second))
                weakest = it;
        }
        if (weakest == all.end())
            break;
        all.erase(weakest);
    }

    QList<StatusElement> result;
    int x = 0;
    for (qsizetype i = 0; i < all.size(); ++i) {
        StatusElement element = all[i].first;
        element.separated = element.separated && i > 0;
        element.x = x;
        element.width = ownWidth(element) + (element.separated ? separatorWidth : 0);
        // What is still too wide (the state and speed of a very narrow line) is cut short.
        if (x + element.width - kGap > width) {
            // With a width of 200, an element at 120 and a separator of 8, the text gets 200 - 120
            // - 8 = 72 pixels. If not even the ellipsis fits, this element and those after it are
            // left out.
            const int room = width - x - (element.separated ? separatorWidth : 0);
            const QFontMetrics metrics(element.font);
            if (room < metrics.horizontalAdvance(QChar(0x2026)))
                break;
            element.text = metrics.elidedText(element.text, Qt::ElideRight, room);
            // Takes up the rest of the line, so the next element finds no room and ends the loop.
            element.width = width - x;
        }
        x += element.width;
        result.append(element);
    }
    return result;
}

void TaskRowDelegate::paintStatusLine(QPainter &painter, const QRect &area, const DownloadItem &item) const {
    painter.save();
    painter.setClipRect(area);
    const int centreY = area.center().y();
    const QFont separatorFont = UiStyle::font(12);
    // Must equal the separator width in statusLine(), or the texts would drift from the positions
    // worked out there.
    const int separatorWidth = QFontMetrics(separatorFont).horizontalAdvance(kSeparator) + 4;
    const QColor secondary = UiStyle::secondaryLabel();
    for (const StatusElement &element : statusLine(item, area.width())) {
        int x = area.left() + element.x;
        if (element.separated) {
            painter.setFont(separatorFont);
            painter.setPen(secondary);
            painter.drawText(QRect(x, area.top(), separatorWidth, area.height()), Qt::AlignLeft | Qt::AlignVCenter, kSeparator);
            x += separatorWidth;
        }
        const QFontMetrics metrics(element.font);
        switch (element.kind) {
        case StatusElement::Kind::badge: {
            const QRectF rect(x, centreY - (metrics.height() + 2) / 2.0, metrics.horizontalAdvance(element.text) + 10,
                              metrics.height() + 2);
            fillRounded(painter, rect, 3, UiStyle::withOpacity(element.color, 0.1));
            painter.setFont(element.font);
            painter.setPen(element.color);
            painter.drawText(rect, Qt::AlignCenter, element.text);
            // A badge has drawn its own centred text, so it skips the left-aligned drawing after
            // the switch.
            continue;
        }
        case StatusElement::Kind::duration: {
            // Rendered for the pixel ratio of the device being painted on, so it stays sharp on
            // dense displays.
            const QPixmap clock =
                UiStyle::symbolPixmap(QStringLiteral("clock"), 10, element.color, painter.device()->devicePixelRatioF());
            if (!clock.isNull())
                painter.drawPixmap(QPointF(x, centreY - 5), clock);
            // Moves on even without a clock image, since statusLine() has counted these 12 pixels
            // in.
            x += 12;
            break;
        }
        case StatusElement::Kind::text:
            break;
        }
        painter.setFont(element.font);
        painter.setPen(element.color);
        painter.drawText(QRect(x, area.top(), area.right() + 1 - x, area.height()), Qt::AlignLeft | Qt::AlignVCenter,
                         element.text);
    }
    painter.restore();
}

void TaskRowDelegate::paintButtons(QPainter &painter, const QRect &row, const DownloadItem &item, bool rowHovered) const {
    const QList<RowAction> actions = buttons(item);
    const qreal ratio = painter.device()->devicePixelRatioF();
    for (int i = 0; i < actions.size(); ++i) {
        const QRect rect = buttonRect(row, i, static_cast<int>(actions.size()));
        // The stored point is in viewport coordinates, as is `row` when the view paints, so the
        // two compare directly.
        const bool hovered = rowHovered && rect.contains(m_hoverPoint);
        const QColor tint = color(actions[i]);
        // Half of the 0.5 wide border lies outside its path; the inset of 0.25 keeps it within the
        // button's rectangle.
        const QRectF shape = QRectF(rect).adjusted(0.25, 0.25, -0.25, -0.25);
        fillRounded(painter, shape, 6, hovered ? tint : UiStyle::controlBackground());
        if (!hovered) {
            painter.setPen(QPen(UiStyle::separator(), 0.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(shape, 6, 6);
        }
        // Under the pointer the colours swap: the tint fills the button and the icon turns white.
        const QPixmap icon = UiStyle::symbolPixmap(symbol(actions[i]), 14, hovered ? QColor(Qt::white) : tint, ratio);
        if (!icon.isNull())
            painter.drawPixmap(QPointF(rect.center().x() - 6.5, rect.center().y() - 6.5), icon);
    }
}

} // namespace tarvio::ui
