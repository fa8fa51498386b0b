#include "sites/dash_mpd_parser.h"

#include "platform/log.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <QXmlStreamReader>

#include <pugixml.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace tarvio::DashMPDParser {
namespace {

// The namespace YouTube's manifests declare for their "yt:" attributes.
constexpr const char *kYtNamespace = "http://youtube.com/yt/2012/10/10";
// A "$Number%0<width>d$" wider than this is no real numbering scheme; honouring it would let a
// manifest make every fragment path arbitrarily long.
constexpr int kMaxNumberWidth = 32;
// Bound on the characters of all template paths of one representation (about 128 MiB): a long
// media template times many fragments must not exhaust memory either.
constexpr qint64 kMaxFragmentTextChars = 64LL * 1024 * 1024;
// The same for the whole manifest: representations that inherit one long timeline or template
// each expand it anew, so the limits per representation alone do not bound a parse.
constexpr qint64 kMaxManifestFragmentTextChars = 2 * kMaxFragmentTextChars;
// How far back a live template without a timeline reaches when the manifest names no
// timeShiftBufferDepth.
constexpr double kDefaultLiveWindowSeconds = 60;
constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();

struct TimelineEntry {
    std::optional<qint64> t;
    qint64 d = 0;
    qint64 r = 0;
};

// Segment addressing, inherited from Period to AdaptationSet to Representation.
struct SegmentInfo {
    qint64 startNumber = 1;
    qint64 timescale = 1;
    std::optional<double> segmentDuration;
    std::optional<QString> mediaTemplate;
    std::optional<QString> initTemplate;
    QStringList segmentUrls;
    std::optional<QString> initUrl;
    QList<TimelineEntry> timeline;
};

struct FragmentPlan {
    QList<DashFragment> fragments;
    std::optional<QString> fragmentBaseUrl;

    void append(DashFragment fragment, std::optional<qint64> position) {
        fragment.position = position;
        fragments.append(std::move(fragment));
    }
    void reserve(qsizetype count) { fragments.reserve(count); }
};

// Where "now" stands in a live (dynamic) period: seconds from the period's start to the newest
// moment the manifest makes available, and how far back segments stay available. `edge` is
// absent when the manifest does not say when it started.
struct LiveWindow {
    std::optional<double> edge;
    double depth = kDefaultLiveWindowSeconds;
};

// What the whole parse may still spend: fragments, characters of fragment text and time. Once
// something is over, the budget stays exhausted and says why; the parse then fails.
class ManifestBudget {
public:
    explicit ManifestBudget(const ParseLimits &limits)
        : m_deadline(std::chrono::steady_clock::now() + limits.time), m_time(limits.time),
          m_maxFragments(limits.fragmentsPerManifest) {}

    // Takes `fragments` fragments of about `charsEach` characters each when they fit.
    bool spend(qint64 fragments, qint64 charsEach) {
        if (m_reason)
            return false;
        if (fragments > m_maxFragments - m_fragments) {
            m_reason = QStringLiteral("MPD 展开的分片总数超过上限 %1").arg(m_maxFragments);
            return false;
        }
        if (charsEach > 0 && fragments > (kMaxManifestFragmentTextChars - m_chars) / charsEach) {
            m_reason = QStringLiteral("MPD 的分片路径总长超过上限 %1 字符").arg(kMaxManifestFragmentTextChars);
            return false;
        }
        m_fragments += fragments;
        m_chars += fragments * std::max<qint64>(charsEach, 0);
        return true;
    }
    // False (and exhausted from then on) once the parse has run out of time.
    bool inTime() {
        if (!m_reason && std::chrono::steady_clock::now() >= m_deadline)
            m_reason = QStringLiteral("MPD 解析超过 %1 毫秒").arg(m_time.count());
        return !m_reason;
    }
    [[nodiscard]] const std::optional<QString> &exhausted() const { return m_reason; }

private:
    const std::chrono::steady_clock::time_point m_deadline;
    const std::chrono::milliseconds m_time;
    const qint64 m_maxFragments;
    qint64 m_fragments = 0;
    qint64 m_chars = 0;
    std::optional<QString> m_reason;
};

// Finds the direct child elements of a given local name through XPath, inside the manifest's
// namespace when it has one and falling back to the bare local name. The names go in as XPath
// variables, so no text of the manifest ever becomes part of a query. One finder per parse.
class ElementFinder {
public:
    explicit ElementFinder(std::optional<QString> ns) : m_ns(std::move(ns)) {
        m_vars.add("ln", pugi::xpath_type_string);
        m_vars.add("ns", pugi::xpath_type_string);
        if (m_ns)
            m_vars.set("ns", m_ns->toUtf8().constData());
        try {
            m_inNamespace = std::make_unique<pugi::xpath_query>(
                "*[local-name()=$ln and namespace-uri()=$ns]", &m_vars);
            m_anyNamespace = std::make_unique<pugi::xpath_query>("*[local-name()=$ln]", &m_vars);
        } catch (...) {
            // A query that does not compile finds nothing.
        }
    }

    std::vector<pugi::xml_node> find(const pugi::xml_node &parent, const char *localName) const {
        std::vector<pugi::xml_node> found;
        if (!parent || !m_vars.set("ln", localName))
            return found;
        if (m_ns && m_inNamespace)
            found = evaluate(*m_inNamespace, parent);
        if (found.empty() && m_anyNamespace)
            found = evaluate(*m_anyNamespace, parent);
        return found;
    }

    pugi::xml_node first(const pugi::xml_node &parent, const char *localName) const {
        const auto found = find(parent, localName);
        return found.empty() ? pugi::xml_node() : found.front();
    }

    bool has(const pugi::xml_node &parent, const char *localName) const {
        return !find(parent, localName).empty();
    }

private:
    static std::vector<pugi::xml_node> evaluate(const pugi::xpath_query &query, const pugi::xml_node &parent) {
        std::vector<pugi::xml_node> elements;
        try {
            const pugi::xpath_node_set set = query.evaluate_node_set(parent);
            elements.reserve(set.size());
            for (const pugi::xpath_node &node : set) {
                if (node.node().type() == pugi::node_element)
                    elements.push_back(node.node());
            }
        } catch (...) {
            elements.clear();
        }
        return elements;
    }

    std::optional<QString> m_ns;
    mutable pugi::xpath_variable_set m_vars;
    std::unique_ptr<pugi::xpath_query> m_inNamespace;
    std::unique_ptr<pugi::xpath_query> m_anyNamespace;
};

QString fromXml(const char *text) { return QString::fromUtf8(text); }

std::optional<QString> optionalAttr(const pugi::xml_node &node, const char *name) {
    const pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute)
        return std::nullopt;
    return fromXml(attribute.value());
}

// An optional sign followed by decimal digits only, within the 64-bit range.
std::optional<qint64> readInteger(QStringView text) {
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == text.size())
        return std::nullopt;
    // Accumulate towards the negative side, which holds one more value than the positive one.
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c.unicode() - u'0';
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, digit, &value))
            return std::nullopt;
    }
    if (negative)
        return value;
    if (value == std::numeric_limits<qint64>::min())
        return std::nullopt;
    return -value;
}

std::optional<qint64> intAttr(const pugi::xml_node &node, const char *name) {
    const auto text = optionalAttr(node, name);
    return text ? readInteger(*text) : std::nullopt;
}

// A non-negative attribute value that fits an int: pixels, bits per second, hertz.
std::optional<int> sizeAttr(const pugi::xml_node &node, const char *name) {
    const auto value = intAttr(node, name);
    if (!value || *value < 0 || *value > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(*value);
}

// A plain decimal number ("12", "-3.5", ".5", "1e3"); no words such as "inf" or "nan", no
// blanks, and never a value that is not finite.
std::optional<double> readDecimal(QStringView text) {
    static const QRegularExpression pattern(
        QStringLiteral(R"(^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$)"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The hours, minutes and seconds of an ISO 8601 duration added up, zero included; absent when
// the text does not begin with "P".
std::optional<double> durationTotal(const std::optional<QString> &text) {
    if (!text)
        return std::nullopt;
    QStringView rest(*text);
    if (rest.startsWith(u"PT"))
        rest = rest.mid(2);
    else if (rest.startsWith(u"P"))
        rest = rest.mid(1);
    else
        return std::nullopt;
    if (rest.startsWith(u"T"))
        rest = rest.mid(1);

    double total = 0;
    for (const auto &[unit, multiplier] : {std::pair{u'H', 3600.0}, std::pair{u'M', 60.0}, std::pair{u'S', 1.0}}) {
        const qsizetype at = rest.indexOf(QChar(unit));
        if (at < 0)
            continue;
        if (const auto number = readDecimal(rest.left(at)))
            total += *number * multiplier;
        rest = rest.mid(at + 1);
    }
    return total;
}

std::optional<QString> detectNamespace(const pugi::xml_node &root) {
    static const QRegularExpression braced(QStringLiteral(R"(\{([^}]+)\})"));
    const QString name = fromXml(root.name());
    if (const auto match = braced.match(name); match.hasMatch()) {
        QString ns = match.captured(0);
        ns.remove(u'{').remove(u'}');
        return ns;
    }
    for (const pugi::xml_attribute &attribute : root.attributes()) {
        const QString attributeName = fromXml(attribute.name());
        if (attributeName != u"xmlns" && !attributeName.startsWith(u"xmlns:"))
            continue;
        const QString uri = fromXml(attribute.value());
        if (uri.contains(u"mpeg:dash:schema:mpd"))
            return uri;
    }
    return std::nullopt;
}

QString inferContentType(const QString &mime, const QString &codecs) {
    const QString m = mime.toLower();
    const QString c = codecs.toLower();
    if (m.startsWith(u"video/"))
        return QStringLiteral("video");
    if (m.startsWith(u"audio/"))
        return QStringLiteral("audio");
    if (m.startsWith(u"text/"))
        return QStringLiteral("text");
    for (const char *prefix : {"avc", "vp", "av01", "hev", "hvc"}) {
        if (c.startsWith(QLatin1String(prefix)))
            return QStringLiteral("video");
    }
    for (const char *prefix : {"mp4a", "opus", "vorbis", "flac", "ac-", "ec-"}) {
        if (c.startsWith(QLatin1String(prefix)))
            return QStringLiteral("audio");
    }
    return QStringLiteral("unknown");
}

QString containerFromMime(const QString &mime) {
    const QString m = mime.toLower();
    if (m.contains(u"mp4") || m.contains(u"m4"))
        return QStringLiteral("mp4");
    if (m.contains(u"webm"))
        return QStringLiteral("webm");
    if (m.contains(u"3gp"))
        return QStringLiteral("3gp");
    if (m.contains(u"mpeg") || m.contains(u"ts"))
        return QStringLiteral("ts");
    return QStringLiteral("mp4");
}

SegmentInfo extractMultisegmentInfo(const pugi::xml_node &element, const SegmentInfo &parent,
                                    const ElementFinder &finder) {
    SegmentInfo info = parent;
    const pugi::xml_node list = finder.first(element, "SegmentList");
    const pugi::xml_node segmentTemplate = finder.first(element, "SegmentTemplate");
    const pugi::xml_node node = segmentTemplate ? segmentTemplate : list;
    if (!node)
        return info;

    if (const auto startNumber = intAttr(node, "startNumber"))
        info.startNumber = *startNumber;
    if (const auto timescale = intAttr(node, "timescale"))
        info.timescale = *timescale < 2 ? 1 : *timescale;
    if (const auto duration = intAttr(node, "duration"))
        info.segmentDuration = double(*duration) / double(info.timescale);

    const auto timelines = finder.find(node, "SegmentTimeline");
    if (!timelines.empty()) {
        info.timeline.clear();
        for (const pugi::xml_node &s : finder.find(timelines.back(), "S"))
            info.timeline.append({intAttr(s, "t"), intAttr(s, "d").value_or(0), intAttr(s, "r").value_or(0)});
    }
    if (const auto media = optionalAttr(node, "media"))
        info.mediaTemplate = *media;
    if (const pugi::xml_node initialization = finder.first(node, "Initialization"))
        info.initUrl = optionalAttr(initialization, "sourceURL");
    if (const auto initialization = optionalAttr(node, "initialization"))
        info.initTemplate = *initialization;
    if (list) {
        const auto entries = finder.find(node, "SegmentURL");
        if (!entries.empty()) {
            info.segmentUrls.clear();
            for (const pugi::xml_node &entry : entries) {
                if (const auto media = optionalAttr(entry, "media"))
                    info.segmentUrls.append(*media);
            }
        }
    }
    return info;
}

// A media or initialization template, split once into literal text and the identifiers that
// change per fragment, then expanded for each fragment. "$RepresentationID$" and
// "$Bandwidth$" are filled in, "$Number$" and "$Time$" take each fragment's values, each of the
// three numeric ones may carry a "%0<width>d" format tag, every occurrence is replaced, and "$$"
// stands for "$". Any other text between dollar signs stays as it is. The template is scanned
// once from left to right, so text filled in is never read again as template.
class TemplateExpander {
public:
    TemplateExpander(const QString &text, const QString &repId, qint64 bandwidth) {
        static const QRegularExpression identifier(
            QStringLiteral(R"(^(RepresentationID|Number|Time|Bandwidth)(?:%(\d+)d)?$)"));
        QString literal;
        qsizetype i = 0;
        while (i < text.size()) {
            const qsizetype open = text.indexOf(u'$', i);
            if (open < 0) {
                literal += QStringView(text).mid(i);
                break;
            }
            literal += QStringView(text).mid(i, open - i);
            const qsizetype close = text.indexOf(u'$', open + 1);
            if (close < 0) {
                literal += QStringView(text).mid(open);
                break;
            }
            const QString name = text.mid(open + 1, close - open - 1);
            if (name.isEmpty()) {
                literal += u'$';
                i = close + 1;
                continue;
            }
            const auto match = identifier.match(name);
            // An unknown identifier keeps its first "$"; scanning goes on from the second one.
            if (!match.hasMatch() || (match.captured(1) == u"RepresentationID" && match.hasCaptured(2))) {
                literal += u'$';
                i = open + 1;
                continue;
            }
            std::optional<int> width;
            if (match.hasCaptured(2)) {
                bool ok = false;
                const int value = match.captured(2).toInt(&ok);
                width = ok ? value : 0;
                if (*width > kMaxNumberWidth)
                    m_usable = false;
            }
            const QString kind = match.captured(1);
            if (kind == u"RepresentationID") {
                literal += repId;
            } else if (kind == u"Bandwidth") {
                literal += format(bandwidth, width);
            } else {
                m_pieces.append({literal, kind == u"Number" ? Piece::Number : Piece::Time, width});
                literal.clear();
            }
            i = close + 1;
        }
        m_tail = literal;
        m_length = m_tail.size();
        for (const Piece &piece : m_pieces)
            m_length += piece.before.size() + 20 + (piece.width ? *piece.width : 0);
    }

    // False when a width tag asks for more than kMaxNumberWidth digits.
    [[nodiscard]] bool usable() const { return m_usable; }
    // Characters of one expansion, at most.
    [[nodiscard]] qint64 approximateLength() const { return m_length; }

    [[nodiscard]] QString expand(qint64 number, qint64 time) const {
        QString out;
        out.reserve(m_length);
        for (const Piece &piece : m_pieces) {
            out += piece.before;
            out += format(piece.value == Piece::Number ? number : time, piece.width);
        }
        out += m_tail;
        return out;
    }

private:
    struct Piece {
        enum Value { Number, Time };
        QString before;
        Value value = Number;
        std::optional<int> width;
    };

    static QString format(qint64 value, std::optional<int> width) {
        if (!width || *width > kMaxNumberWidth)
            return QString::number(value);
        return QString::asprintf("%0*lld", *width, static_cast<long long>(value));
    }

    QList<Piece> m_pieces;
    QString m_tail;
    qint64 m_length = 0;
    bool m_usable = true;
};

QString resolveRelativeUrl(const QString &relative, const QString &base) {
    const QUrl baseUrl(base);
    const QUrl relativeUrl(relative);
    if (base.isEmpty() || !baseUrl.isValid() || !relativeUrl.isValid())
        return relative;
    return baseUrl.resolved(relativeUrl).toString(QUrl::FullyEncoded);
}

bool isHttpUrl(const QString &text) {
    return text.startsWith(u"http://") || text.startsWith(u"https://");
}

// A segment-list address that is relative to the representation's base; fragments carry such
// addresses as absolute URLs.
QString absoluteSegmentUrl(const QString &entry, const std::optional<QString> &base) {
    if (!base || isHttpUrl(entry) || !QUrl(entry).isRelative())
        return entry;
    return resolveRelativeUrl(entry, *base);
}

// How many fragments timeline entry `index` stands for, starting at `time`. A negative repeat
// count runs up to the next entry's start, or for the last entry up to the end of the period;
// without such an end, or with a zero length, it stands for one fragment. Saturates just above
// the fragment cap.
qint64 timelineCount(const QList<TimelineEntry> &timeline, qsizetype index, __int128 time,
                     std::optional<double> periodEndUnits) {
    constexpr qint64 kSaturated = kMaxFragmentsPerRepresentation + 1;
    const TimelineEntry &entry = timeline[index];
    if (entry.r >= 0)
        return entry.r >= kSaturated ? kSaturated : entry.r + 1;
    if (entry.d <= 0)
        return 1;
    std::optional<double> end;
    if (index + 1 < timeline.size()) {
        if (timeline[index + 1].t)
            end = double(*timeline[index + 1].t);
    } else {
        end = periodEndUnits;
    }
    if (!end || !(*end > double(time)))
        return 1;
    const double count = std::ceil((*end - double(time)) / double(entry.d));
    return count >= double(kSaturated) ? kSaturated : std::max<qint64>(1, qint64(count));
}

// The fragments of one representation. Fails with a reason for the log when the representation
// cannot be used: more fragments than the cap, numbers or times beyond 64 bits, negative
// timeline values, an unusable number width or too much template text. Fragments also count
// against the manifest's `budget`; when that runs out the call fails too and the budget says
// why. `live` is set for a dynamic manifest: a template without a timeline then gives the
// segments of the live window instead of a whole period.
std::expected<FragmentPlan, QString> buildFragments(const SegmentInfo &seg, const std::optional<QString> &baseUrl,
                                                    const QString &repId, qint64 bandwidth,
                                                    std::optional<double> periodDuration,
                                                    const std::optional<LiveWindow> &live, ManifestBudget &budget) {
    const QString overCap = QStringLiteral("分片数超过上限 %1").arg(kMaxFragmentsPerRepresentation);
    const auto outOfBudget = [&] { return budget.exhausted().value_or(QString()); };
    // A representation over its cap is charged all it would have made (at least the cap), not
    // what it took to find out: representations that share one timeline that is too long from
    // its first entry on must use up the budget as those that walk it do.
    const auto overTheCap = [&]() -> std::expected<FragmentPlan, QString> {
        if (!budget.spend(kMaxFragmentsPerRepresentation + 1, 0))
            return std::unexpected(outOfBudget());
        return std::unexpected(overCap);
    };
    FragmentPlan plan;
    plan.fragmentBaseUrl = baseUrl;
    const double timescale = double(seg.timescale);
    // A live period without a stated length ends, for a repeat count of -1, at the live edge.
    const std::optional<double> periodEndSeconds = periodDuration ? periodDuration : (live ? live->edge : std::nullopt);
    const std::optional<double> periodEnd =
        periodEndSeconds ? std::optional<double>(*periodEndSeconds * timescale) : std::nullopt;

    if (!seg.segmentUrls.isEmpty()) {
        if (seg.segmentUrls.size() > kMaxFragmentsPerRepresentation)
            return overTheCap();
        qint64 chars = 0;
        for (qsizetype i = 0; i < seg.segmentUrls.size(); ++i) {
            if ((i & 0xffff) == 0xffff && !budget.inTime())
                return std::unexpected(outOfBudget());
            chars += seg.segmentUrls[i].size();
        }
        if (!budget.spend(seg.segmentUrls.size(), chars / seg.segmentUrls.size() + 1))
            return std::unexpected(outOfBudget());
        if (seg.initUrl)
            plan.append({absoluteSegmentUrl(*seg.initUrl, baseUrl), std::nullopt, std::nullopt}, std::nullopt);
        // Entries are numbered from the start number; a timeline gives them their times.
        const auto numberOf = [&](qsizetype k) -> std::optional<qint64> {
            qint64 number = 0;
            if (__builtin_add_overflow(seg.startNumber, qint64(k), &number))
                return std::nullopt;
            return number;
        };
        qsizetype next = 0;
        if (!seg.timeline.isEmpty()) {
            __int128 time = 0;
            for (qsizetype i = 0; i < seg.timeline.size() && next < seg.segmentUrls.size(); ++i) {
                const TimelineEntry &entry = seg.timeline[i];
                if ((entry.t && *entry.t < 0) || entry.d < 0)
                    return std::unexpected(QStringLiteral("时间线含负值"));
                if (entry.t)
                    time = *entry.t;
                const qint64 count = timelineCount(seg.timeline, i, time, periodEnd);
                for (qint64 k = 0; k < count && next < seg.segmentUrls.size(); ++k) {
                    if ((next & 0xffff) == 0xffff && !budget.inTime())
                        return std::unexpected(outOfBudget());
                    const __int128 at = time + __int128(k) * entry.d;
                    plan.append({absoluteSegmentUrl(seg.segmentUrls[next], baseUrl), std::nullopt,
                                 double(entry.d) / timescale},
                                at <= kInt64Max ? std::optional<qint64>(qint64(at)) : std::nullopt);
                    ++next;
                }
                time += __int128(count) * entry.d;
            }
        } else {
            for (const QString &entry : seg.segmentUrls) {
                if ((next & 0xffff) == 0xffff && !budget.inTime())
                    return std::unexpected(outOfBudget());
                plan.append({absoluteSegmentUrl(entry, baseUrl), std::nullopt, seg.segmentDuration}, numberOf(next));
                ++next;
            }
        }
        return plan;
    }

    if (!seg.mediaTemplate) {
        plan.fragmentBaseUrl.reset();
        return plan;
    }

    // Initialization first.
    if (seg.initTemplate) {
        const TemplateExpander init(*seg.initTemplate, repId, bandwidth);
        if (!init.usable())
            return std::unexpected(QStringLiteral("模板编号宽度超过 %1").arg(kMaxNumberWidth));
        plan.append({std::nullopt, init.expand(seg.startNumber, 0), std::nullopt}, std::nullopt);
    } else if (seg.initUrl) {
        plan.append({absoluteSegmentUrl(*seg.initUrl, baseUrl), std::nullopt, std::nullopt}, std::nullopt);
    }

    const TemplateExpander media(*seg.mediaTemplate, repId, bandwidth);
    if (!media.usable())
        return std::unexpected(QStringLiteral("模板编号宽度超过 %1").arg(kMaxNumberWidth));
    const QString overBudget = QStringLiteral("分片路径总长超过上限 %1 字符").arg(kMaxFragmentTextChars);
    const auto checkTextBudget = [&](qint64 count) {
        return count <= kMaxFragmentTextChars / std::max<qint64>(1, media.approximateLength());
    };

    if (!seg.timeline.isEmpty()) {
        // First pass: count the fragments and check that every number and time fits, before
        // anything is allocated.
        struct EntryPlan {
            qint64 firstNumber = 0;
            qint64 firstTime = 0;
            qint64 count = 0;
            qint64 d = 0;
        };
        // Grown as the entries are checked: a timeline that turns out unusable at its first
        // entry costs no room for all the others.
        QList<EntryPlan> entries;
        qint64 total = 0;
        __int128 number = seg.startNumber;
        __int128 time = 0;
        // The entries walked before a representation turns out unusable are charged all the
        // same: representations that share one long timeline would otherwise each walk it
        // again for nothing.
        const auto unusable = [&](qsizetype walked, const QString &reason) -> std::expected<FragmentPlan, QString> {
            if (!budget.spend(walked, 0))
                return std::unexpected(outOfBudget());
            return std::unexpected(reason);
        };
        for (qsizetype i = 0; i < seg.timeline.size(); ++i) {
            if ((i & 0xffff) == 0xffff && !budget.inTime())
                return std::unexpected(outOfBudget());
            const TimelineEntry &entry = seg.timeline[i];
            if ((entry.t && *entry.t < 0) || entry.d < 0)
                return unusable(i + 1, QStringLiteral("时间线含负值"));
            if (entry.t)
                time = *entry.t;
            const qint64 count = timelineCount(seg.timeline, i, time, periodEnd);
            if (count > kMaxFragmentsPerRepresentation - total)
                return overTheCap();
            // Numbers and times only grow, so checking each entry's last fragment is enough.
            if (number + count - 1 > kInt64Max || time + __int128(count - 1) * entry.d > kInt64Max)
                return unusable(i + 1, QStringLiteral("编号或时间超出 64 位范围"));
            entries.append({qint64(number), qint64(time), count, entry.d});
            total += count;
            number += count;
            time += __int128(count) * entry.d;
        }
        if (!checkTextBudget(total))
            return unusable(seg.timeline.size(), overBudget);
        if (!budget.spend(total, media.approximateLength()))
            return std::unexpected(outOfBudget());

        plan.reserve(plan.fragments.size() + total);
        qint64 made = 0;
        for (const EntryPlan &entry : entries) {
            const double duration = double(entry.d) / timescale;
            for (qint64 k = 0; k < entry.count; ++k) {
                if ((++made & 0xffff) == 0 && !budget.inTime())
                    return std::unexpected(outOfBudget());
                const qint64 at = entry.firstTime + k * entry.d;
                plan.append({std::nullopt, media.expand(entry.firstNumber + k, at), duration}, at);
            }
        }
        return plan;
    }

    if (seg.segmentDuration && *seg.segmentDuration > 0 && (periodDuration || live)) {
        const double segmentDuration = *seg.segmentDuration;
        // Segment j covers [j, j + 1) segment lengths from the period's start. A live manifest
        // offers those that are complete at the live edge and not older than its window.
        double firstValue = 0;
        double countValue = 0;
        if (live) {
            if (!live->edge) {
                return std::unexpected(QStringLiteral("直播模板缺少 availabilityStartTime"));
            }
            double complete = std::floor(*live->edge / segmentDuration);
            if (periodDuration)
                complete = std::min(complete, std::ceil(*periodDuration / segmentDuration));
            firstValue = std::max(0.0, complete - std::ceil(live->depth / segmentDuration));
            countValue = std::max(0.0, complete - firstValue);
        } else {
            countValue = std::ceil(*periodDuration / segmentDuration);
        }
        if (!std::isfinite(countValue) || !std::isfinite(firstValue) ||
            countValue > double(kMaxFragmentsPerRepresentation))
            return overTheCap();
        const qint64 count = qint64(countValue);
        // 2^63: the first double beyond the 64-bit range.
        constexpr double kTimeLimit = 9223372036854775808.0;
        if (firstValue >= kTimeLimit || __int128(seg.startNumber) + qint64(firstValue) + count - 1 > kInt64Max ||
            (firstValue + double(count) - 1) * segmentDuration * timescale >= kTimeLimit)
            return std::unexpected(QStringLiteral("编号或时间超出 64 位范围"));
        const qint64 first = qint64(firstValue);
        if (!checkTextBudget(count))
            return std::unexpected(overBudget);
        if (!budget.spend(count, media.approximateLength()))
            return std::unexpected(outOfBudget());
        plan.reserve(plan.fragments.size() + count);
        for (qint64 j = first; j < first + count; ++j) {
            if (((j - first + 1) & 0xffff) == 0 && !budget.inTime())
                return std::unexpected(outOfBudget());
            const auto time = qint64(double(j) * segmentDuration * timescale);
            const qint64 number = seg.startNumber + j;
            plan.append({std::nullopt, media.expand(number, time), segmentDuration}, number);
        }
    }
    return plan;
}

// The namespace URI bound to `prefix` on `node` or one of its ancestors.
QString namespaceForPrefix(pugi::xml_node node, const QString &prefix) {
    const QByteArray declaration = "xmlns:" + prefix.toUtf8();
    for (; node; node = node.parent()) {
        if (const pugi::xml_attribute attribute = node.attribute(declaration.constData()))
            return fromXml(attribute.value());
    }
    return {};
}

std::optional<qint64> nonNegative(std::optional<qint64> value) {
    return value && *value >= 0 ? value : std::nullopt;
}

std::optional<qint64> findYtContentLength(const pugi::xml_node &representation, const ElementFinder &finder) {
    for (const pugi::xml_node &baseUrl : finder.find(representation, "BaseURL")) {
        for (const pugi::xml_attribute &attribute : baseUrl.attributes()) {
            const QString name = fromXml(attribute.name());
            bool decides = name.endsWith(u"contentLength");
            if (!decides && name.contains(u"contentLength")) {
                const qsizetype colon = name.indexOf(u':');
                decides = colon > 0 && namespaceForPrefix(baseUrl, name.left(colon)) == QLatin1String(kYtNamespace);
            }
            if (decides)
                return nonNegative(readInteger(fromXml(attribute.value())));
        }
    }
    return std::nullopt;
}

std::optional<qint64> extractClen(const QString &url) {
    static const QRegularExpression clen(QStringLiteral(R"(/clen/(\d+))"));
    const auto match = clen.match(url);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = match.captured(1).toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// The text directly inside an element, untrimmed.
QString elementText(const pugi::xml_node &element) {
    QByteArray text;
    for (const pugi::xml_node &child : element.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += child.value();
    }
    return QString::fromUtf8(text);
}

QString manifestFolder(const QString &mpdUrl) {
    const QUrl url(mpdUrl);
    if (mpdUrl.isEmpty() || !url.isValid())
        return mpdUrl;
    return url.resolved(QUrl(QStringLiteral("."))).toString(QUrl::FullyEncoded);
}

// The length of each period. A period without a usable "duration" ends where the next one
// starts, and the last one where the presentation ends; without the "start" times to say so,
// it lasts the whole presentation.
QList<std::optional<double>> periodLengths(const std::vector<pugi::xml_node> &periods,
                                           std::optional<double> manifestLength) {
    const auto startOf = [](const pugi::xml_node &period) -> std::optional<double> {
        const auto start = durationTotal(optionalAttr(period, "start"));
        if (!start || !std::isfinite(*start) || *start < 0)
            return std::nullopt;
        return start;
    };
    QList<std::optional<double>> lengths;
    for (size_t i = 0; i < periods.size(); ++i) {
        if (const auto duration = parseISO8601Duration(optionalAttr(periods[i], "duration"))) {
            lengths.append(duration);
            continue;
        }
        std::optional<double> length = manifestLength;
        if (const auto start = startOf(periods[i])) {
            const std::optional<double> end = i + 1 < periods.size() ? startOf(periods[i + 1]) : manifestLength;
            if (end && *end > *start)
                length = *end - *start;
        }
        lengths.append(length);
    }
    return lengths;
}

} // namespace

std::optional<ManifestTiming> manifestTiming(const QByteArray &mpdData) {
    QXmlStreamReader reader(mpdData);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        const auto attribute = [&](const char *name) -> std::optional<QString> {
            if (!attributes.hasAttribute(QLatin1String(name)))
                return std::nullopt;
            return attributes.value(QLatin1String(name)).toString();
        };
        ManifestTiming timing;
        timing.dynamic = attribute("type") == QStringLiteral("dynamic");
        timing.minimumUpdatePeriod = parseISO8601Duration(attribute("minimumUpdatePeriod"));
        timing.timeShiftBufferDepth = parseISO8601Duration(attribute("timeShiftBufferDepth"));
        return timing;
    }
    return std::nullopt;
}

std::optional<double> parseISO8601Duration(const std::optional<QString> &text) {
    const auto total = durationTotal(text);
    if (!total || !std::isfinite(*total) || !(*total > 0))
        return std::nullopt;
    return total;
}

std::optional<double> parseFrameRate(const std::optional<QString> &text) {
    if (!text || text->isEmpty())
        return std::nullopt;
    std::optional<double> rate;
    if (text->contains(u'/')) {
        const QStringList pieces = text->split(u'/', Qt::SkipEmptyParts);
        if (pieces.size() == 2) {
            const auto numerator = readDecimal(pieces[0]);
            const auto denominator = readDecimal(pieces[1]);
            if (numerator && denominator && *denominator > 0)
                rate = *numerator / *denominator;
        }
    }
    if (!rate)
        rate = readDecimal(*text);
    if (!rate || !std::isfinite(*rate) || !(*rate > 0))
        return std::nullopt;
    return rate;
}

std::expected<QList<DashFormat>, ManifestError> parse(const QByteArray &mpdData, const QString &mpdUrl,
                                                     const QDateTime &now, const ParseLimits &limits) {
    pugi::xml_document document;
    const pugi::xml_parse_result result = document.load_buffer(mpdData.constData(), size_t(mpdData.size()),
                                                               pugi::parse_default | pugi::parse_ws_pcdata);
    if (!result && result.status != pugi::status_no_document_element) {
        return std::unexpected(ManifestError{
            ManifestError::Kind::invalidFormat,
            QStringLiteral("XML 解析失败: %1（偏移 %2）").arg(QString::fromUtf8(result.description())).arg(result.offset)});
    }
    const pugi::xml_node root = document.document_element();
    if (!root)
        return std::unexpected(ManifestError{ManifestError::Kind::invalidFormat, QStringLiteral("MPD 无根元素")});

    // A live manifest lists what exists now: its window is found from the wall clock, the
    // manifest's availabilityStartTime and timeShiftBufferDepth.
    const bool dynamic = optionalAttr(root, "type") == QStringLiteral("dynamic");
    std::optional<QDateTime> availabilityStart;
    double liveDepth = kDefaultLiveWindowSeconds;
    if (dynamic) {
        if (const auto text = optionalAttr(root, "availabilityStartTime")) {
            const QDateTime at = QDateTime::fromString(*text, Qt::ISODateWithMs);
            if (at.isValid())
                availabilityStart = at;
        }
        if (const auto depth = parseISO8601Duration(optionalAttr(root, "timeShiftBufferDepth")))
            liveDepth = *depth;
        platform::logLine(QStringLiteral("[Tarvio] DASH MPD type=dynamic（直播）"));
    }
    ManifestBudget budget(limits);

    const ElementFinder finder(detectNamespace(root));
    const QString folder = manifestFolder(mpdUrl);
    const auto manifestLength = parseISO8601Duration(optionalAttr(root, "mediaPresentationDuration"));

    // The first non-empty BaseURL from the representation outwards decides; levels are not
    // joined.
    const auto baseUrlOf = [&](std::initializer_list<pugi::xml_node> levels) -> std::optional<QString> {
        for (const pugi::xml_node &level : levels) {
            const QString text = elementText(finder.first(level, "BaseURL"));
            if (text.isEmpty())
                continue;
            return isHttpUrl(text) ? text : resolveRelativeUrl(text, folder);
        }
        return std::nullopt;
    };

    QList<DashFormat> formats;
    const auto periods = finder.find(root, "Period");
    const auto lengths = periodLengths(periods, manifestLength);
    for (size_t p = 0; p < periods.size(); ++p) {
        const pugi::xml_node &period = periods[p];
        const std::optional<double> periodLength = lengths[qsizetype(p)];
        const SegmentInfo periodSegments = extractMultisegmentInfo(period, SegmentInfo{}, finder);
        std::optional<LiveWindow> live;
        if (dynamic) {
            live.emplace();
            live->depth = liveDepth;
            if (availabilityStart) {
                const auto periodStart = durationTotal(optionalAttr(period, "start")).value_or(0);
                const double sinceStart = double(availabilityStart->msecsTo(now)) / 1000.0;
                if (std::isfinite(periodStart) && std::isfinite(sinceStart))
                    live->edge = std::max(0.0, sinceStart - periodStart);
            }
        }

        for (const pugi::xml_node &set : finder.find(period, "AdaptationSet")) {
            const SegmentInfo setSegments = extractMultisegmentInfo(set, periodSegments, finder);
            const QString setMime = optionalAttr(set, "mimeType").value_or(QString());
            const auto setCodecs = optionalAttr(set, "codecs");
            const auto setWidth = sizeAttr(set, "width");
            const auto setHeight = sizeAttr(set, "height");
            const auto setFps = parseFrameRate(optionalAttr(set, "frameRate"));
            const int setBandwidth = sizeAttr(set, "bandwidth").value_or(0);
            const auto setSampleRate = sizeAttr(set, "audioSamplingRate");
            const auto setLanguage = optionalAttr(set, "lang");
            const bool setHasDrm = finder.has(set, "ContentProtection");

            for (const pugi::xml_node &representation : finder.find(set, "Representation")) {
                if (!budget.inTime()) {
                    platform::logLine(QStringLiteral("[Tarvio] DASH MPD 放弃解析: %1").arg(*budget.exhausted()));
                    return std::unexpected(ManifestError{ManifestError::Kind::invalidFormat, *budget.exhausted()});
                }
                DashFormat format;
                format.formatId = optionalAttr(representation, "id").value_or(QString());
                const auto ownMime = optionalAttr(representation, "mimeType");
                format.mimeType = ownMime && !ownMime->isEmpty() ? *ownMime : setMime;
                const auto ownCodecs = optionalAttr(representation, "codecs");
                format.codec = ownCodecs && !ownCodecs->isEmpty() ? *ownCodecs : setCodecs.value_or(QString());
                format.width = sizeAttr(representation, "width").or_else([&] { return setWidth; });
                format.height = sizeAttr(representation, "height").or_else([&] { return setHeight; });
                format.fps = parseFrameRate(optionalAttr(representation, "frameRate")).or_else([&] { return setFps; });
                format.bitrate = sizeAttr(representation, "bandwidth").value_or(setBandwidth);
                format.sampleRate =
                    sizeAttr(representation, "audioSamplingRate").or_else([&] { return setSampleRate; });
                format.language = setLanguage;
                format.hasDrm = setHasDrm || finder.has(representation, "ContentProtection");

                const QString contentType = inferContentType(format.mimeType, format.codec);
                format.hasVideo = contentType == u"video";
                format.hasAudio = contentType == u"audio";
                if (!format.hasVideo && !format.hasAudio)
                    continue;
                format.container = containerFromMime(format.mimeType);

                format.baseUrl = baseUrlOf({representation, set, period, root});
                // Without a BaseURL anywhere, fragment paths are relative to the manifest itself.
                const std::optional<QString> fragmentBase =
                    format.baseUrl ? format.baseUrl
                                   : (folder.isEmpty() ? std::nullopt : std::optional<QString>(folder));
                const SegmentInfo segments = extractMultisegmentInfo(representation, setSegments, finder);
                auto plan = buildFragments(segments, fragmentBase, format.formatId, format.bitrate, periodLength,
                                           live, budget);
                if (const auto &reason = budget.exhausted()) {
                    platform::logLine(QStringLiteral("[Tarvio] DASH MPD 放弃解析: %1").arg(*reason));
                    return std::unexpected(ManifestError{ManifestError::Kind::invalidFormat, *reason});
                }
                if (!plan) {
                    platform::logLine(QStringLiteral("[Tarvio] DASH 表示 %1 不可用，已跳过: %2")
                                          .arg(format.formatId, plan.error()));
                    continue;
                }
                format.fragments = std::move(plan->fragments);
                format.fragmentBaseUrl = std::move(plan->fragmentBaseUrl);

                format.filesize = findYtContentLength(representation, finder);
                if (!format.filesize && format.baseUrl)
                    format.filesize = extractClen(*format.baseUrl);

                if (!format.hasVideo) {
                    format.width.reset();
                    format.height.reset();
                    format.fps.reset();
                }
                if (!format.hasAudio)
                    format.sampleRate.reset();
                formats.append(std::move(format));
            }
        }
    }
    platform::logLine(QStringLiteral("[Tarvio] DASH MPD 解析完成: %1 个格式").arg(formats.size()));
    return formats;
}

} // namespace tarvio::DashMPDParser
