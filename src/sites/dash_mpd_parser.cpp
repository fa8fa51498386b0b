#include "sites/dash_mpd_parser.h"

#include "platform/log.h"
#include "sites/dash_fragment_layout.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <QXmlStreamReader>

#include <pugixml.hpp>

#include <chrono>
#include <cmath>
#include <functional>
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
// Bound on the characters of fragment text of the whole manifest: representations that inherit
// one long timeline or template each expand it anew, so the limit per representation alone does
// not bound a parse.
constexpr qint64 kMaxManifestFragmentTextChars = 2 * kMaxFragmentTextChars;
constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();

// What the whole parse may still spend: fragments, characters of fragment text and time. Once
// something is over, the budget stays exhausted and says why (the refusal of the manifest, with
// its cause and limit); the parse then fails.
class ManifestBudget {
public:
    explicit ManifestBudget(const ParseLimits &limits)
        : m_deadline(std::chrono::steady_clock::now() + limits.time), m_time(limits.time),
          m_maxFragments(limits.fragmentsPerManifest) {}

    // Takes `fragments` fragments of about `charsEach` characters each when they fit.
    bool spend(qint64 fragments, qint64 charsEach) {
        if (m_refusal)
            return false;
        if (fragments > m_maxFragments - m_fragments) {
            refuse(ManifestError::Cause::tooManyFragments, QStringLiteral("MPD 展开的分片总数超过上限 %1"),
                   m_maxFragments);
            return false;
        }
        if (charsEach > 0 && fragments > (kMaxManifestFragmentTextChars - m_chars) / charsEach) {
            refuse(ManifestError::Cause::tooMuchFragmentText, QStringLiteral("MPD 的分片路径总长超过上限 %1 字符"),
                   kMaxManifestFragmentTextChars);
            return false;
        }
        m_fragments += fragments;
        m_chars += fragments * std::max<qint64>(charsEach, 0);
        return true;
    }
    // False (and exhausted from then on) once the parse has run out of time.
    bool inTime() {
        if (!m_refusal && std::chrono::steady_clock::now() >= m_deadline)
            refuse(ManifestError::Cause::tooSlowToRead, QStringLiteral("MPD 解析超过 %1 毫秒"), m_time.count());
        return !m_refusal;
    }
    [[nodiscard]] const std::optional<ManifestError> &exhausted() const { return m_refusal; }

private:
    // `words`: the log's, with %1 for the limit.
    void refuse(ManifestError::Cause cause, const QString &words, qint64 limit) {
        m_refusal = ManifestError{ManifestError::Kind::invalidFormat, words.arg(limit), cause, limit};
    }

    const std::chrono::steady_clock::time_point m_deadline;
    const std::chrono::milliseconds m_time;
    const qint64 m_maxFragments;
    qint64 m_fragments = 0;
    qint64 m_chars = 0;
    std::optional<ManifestError> m_refusal;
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

// Where a fragment sits in its stream: its time on a timeline, else its number; none where
// that is beyond 64 bits.
std::optional<qint64> timePosition(__int128 time) {
    return time <= kInt64Max ? std::optional<qint64>(qint64(time)) : std::nullopt;
}

std::optional<qint64> numberPosition(qint64 startNumber, qint64 index) {
    qint64 number = 0;
    if (__builtin_add_overflow(startNumber, index, &number))
        return std::nullopt;
    return number;
}

QString numberTooWide() { return QStringLiteral("模板编号宽度超过 %1").arg(kMaxNumberWidth); }

// The log's words for a representation whose fragments cannot be laid out.
QString refusalText(LayoutRefusal::Reason reason) {
    using Reason = LayoutRefusal::Reason;
    switch (reason) {
    case Reason::overCap:
        return QStringLiteral("分片数超过上限 %1").arg(kMaxFragmentsPerRepresentation);
    case Reason::negativeTimelineValue:
        return QStringLiteral("时间线含负值");
    case Reason::beyond64Bits:
        return QStringLiteral("编号或时间超出 64 位范围");
    case Reason::tooMuchPathText:
        return QStringLiteral("分片路径总长超过上限 %1 字符").arg(kMaxFragmentTextChars);
    case Reason::liveStartUnknown:
        return QStringLiteral("直播模板缺少 availabilityStartTime");
    case Reason::outOfTime:
        // The budget, exhausted by then, says why.
        break;
    }
    return {};
}

// Charges the budget what laying out the fragments cost, refused or not. The reason the
// representation cannot be used, if any: the budget's own once that has run out (a layout
// that ran out of time charges nothing, and an exhausted budget takes not even that), else the
// layout's refusal.
std::optional<QString> chargeLayout(const std::expected<FragmentLayout, LayoutRefusal> &layout,
                                    ManifestBudget &budget) {
    const BudgetCharge &charge = layout ? layout->charge : layout.error().charge;
    if (!budget.spend(charge.fragments, charge.charsEach))
        return budget.exhausted() ? budget.exhausted()->detail : QString();
    if (!layout)
        return refusalText(layout.error().reason);
    return std::nullopt;
}

// A representation's fragments laid out and paid for, made only once every representation of
// the manifest has been paid for: a manifest over its budget is refused before any fragment of it
// is made. `fromRun(run, k)` makes fragment k of a timeline run, `fromRange(j)` segment j of a
// range; both hold copies of what they read.
struct LaidOutFragments {
    QList<DashFragment> leading;  // the initialization, when there is one
    std::optional<QString> fragmentBaseUrl;
    FragmentLayout layout;
    std::function<DashFragment(const TimelineRun &, qint64)> fromRun;
    std::function<DashFragment(qint64)> fromRange;
};

// The fragments, the initialization first; nothing when the parse runs out of time, which is
// asked once every 65,536 fragments.
std::optional<QList<DashFragment>> makeFragments(const LaidOutFragments &laidOut, ManifestBudget &budget) {
    const FragmentLayout &layout = laidOut.layout;
    QList<DashFragment> fragments = laidOut.leading;
    fragments.reserve(fragments.size() + layout.charge.fragments);
    qint64 made = 0;
    const auto outOfTime = [&] { return (made++ & 0xffff) == 0xffff && !budget.inTime(); };
    for (const TimelineRun &run : layout.runs) {
        for (qint64 k = 0; k < run.count; ++k) {
            if (outOfTime())
                return std::nullopt;
            fragments.append(laidOut.fromRun(run, k));
        }
    }
    const SegmentRange &range = layout.segments;
    for (qint64 j = range.first; j < range.first + range.count; ++j) {
        if (outOfTime())
            return std::nullopt;
        fragments.append(laidOut.fromRange(j));
    }
    return fragments;
}

// A segment list: entries as absolute URLs, numbered from the start number; a timeline gives
// them their times.
std::expected<LaidOutFragments, QString> layOutList(const SegmentInfo &seg, const std::optional<QString> &baseUrl,
                                                    const PeriodTiming &period, ManifestBudget &budget) {
    auto layout = layOutFragments(seg, period, 0, [&budget] { return budget.inTime(); });
    if (const auto refusal = chargeLayout(layout, budget))
        return std::unexpected(*refusal);
    LaidOutFragments laidOut{{}, baseUrl, std::move(*layout), {}, {}};
    if (seg.initUrl)
        laidOut.leading.append({absoluteSegmentUrl(*seg.initUrl, baseUrl), std::nullopt, std::nullopt, std::nullopt});
    const auto urlAt = [urls = seg.segmentUrls, baseUrl](qint64 index) {
        return absoluteSegmentUrl(urls[index], baseUrl);
    };
    laidOut.fromRun = [urlAt, timescale = double(seg.timescale)](const TimelineRun &run, qint64 k) {
        return DashFragment{urlAt(run.firstNumber + k), std::nullopt, double(run.step) / timescale,
                            timePosition(run.firstTime + __int128(k) * run.step)};
    };
    laidOut.fromRange = [urlAt, duration = seg.segmentDuration, startNumber = seg.startNumber](qint64 j) {
        return DashFragment{urlAt(j), std::nullopt, duration, numberPosition(startNumber, j)};
    };
    return laidOut;
}

// A template: the initialization first, then the media template expanded for each fragment.
std::expected<LaidOutFragments, QString> layOutTemplate(const SegmentInfo &seg, const std::optional<QString> &baseUrl,
                                                        const QString &repId, qint64 bandwidth,
                                                        const PeriodTiming &period, ManifestBudget &budget) {
    LaidOutFragments laidOut{{}, baseUrl, {}, {}, {}};
    if (seg.initTemplate) {
        const TemplateExpander init(*seg.initTemplate, repId, bandwidth);
        if (!init.usable())
            return std::unexpected(numberTooWide());
        laidOut.leading.append({std::nullopt, init.expand(seg.startNumber, 0), std::nullopt, std::nullopt});
    } else if (seg.initUrl) {
        laidOut.leading.append({absoluteSegmentUrl(*seg.initUrl, baseUrl), std::nullopt, std::nullopt, std::nullopt});
    }
    const TemplateExpander media(*seg.mediaTemplate, repId, bandwidth);
    if (!media.usable())
        return std::unexpected(numberTooWide());

    auto layout = layOutFragments(seg, period, media.approximateLength(), [&budget] { return budget.inTime(); });
    if (const auto refusal = chargeLayout(layout, budget))
        return std::unexpected(*refusal);
    laidOut.layout = std::move(*layout);
    const double timescale = double(seg.timescale);
    laidOut.fromRun = [media, timescale](const TimelineRun &run, qint64 k) {
        // A template's times all fit 64 bits.
        const qint64 at = qint64(run.firstTime) + k * run.step;
        return DashFragment{std::nullopt, media.expand(run.firstNumber + k, at), double(run.step) / timescale, at};
    };
    laidOut.fromRange = [media, timescale, duration = seg.segmentDuration, startNumber = seg.startNumber](qint64 j) {
        const auto time = qint64(double(j) * *duration * timescale);
        const qint64 number = startNumber + j;
        return DashFragment{std::nullopt, media.expand(number, time), duration, number};
    };
    return laidOut;
}

// The fragments of one representation, laid out and paid for. Fails with a reason for the log
// when the representation cannot be used: see layOutFragments(), and a number width over
// kMaxNumberWidth. Fragments count against the manifest's `budget`; when that runs out the call
// fails too and the budget says why.
std::expected<LaidOutFragments, QString> layOutRepresentation(const SegmentInfo &seg,
                                                              const std::optional<QString> &baseUrl,
                                                              const QString &repId, qint64 bandwidth,
                                                              const PeriodTiming &period, ManifestBudget &budget) {
    if (!seg.segmentUrls.isEmpty())
        return layOutList(seg, baseUrl, period, budget);
    // Neither a list nor a template: a single file, nothing to resolve.
    if (!seg.mediaTemplate)
        return LaidOutFragments{};
    return layOutTemplate(seg, baseUrl, repId, bandwidth, period, budget);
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
            QStringLiteral("XML 解析失败: %1（偏移 %2）").arg(QString::fromUtf8(result.description())).arg(result.offset),
            ManifestError::Cause::notXml});
    }
    const pugi::xml_node root = document.document_element();
    if (!root)
        return std::unexpected(ManifestError{ManifestError::Kind::invalidFormat, QStringLiteral("MPD 无根元素"),
                                             ManifestError::Cause::noRootElement});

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

    const auto giveUp = [](const ManifestError &refusal) {
        platform::logLine(QStringLiteral("[Tarvio] DASH MPD 放弃解析: %1").arg(refusal.detail));
        return std::unexpected(refusal);
    };
    // Each format's fragments, laid out and paid for while the manifest is read, made once all of
    // it has been paid for.
    QList<DashFormat> formats;
    std::vector<LaidOutFragments> laidOutFragments;
    const auto periods = finder.find(root, "Period");
    const auto lengths = periodLengths(periods, manifestLength);
    for (size_t p = 0; p < periods.size(); ++p) {
        const pugi::xml_node &period = periods[p];
        const SegmentInfo periodSegments = extractMultisegmentInfo(period, SegmentInfo{}, finder);
        PeriodTiming timing{lengths[qsizetype(p)], std::nullopt};
        if (dynamic) {
            LiveWindow &live = timing.live.emplace();
            live.depth = liveDepth;
            if (availabilityStart) {
                const auto periodStart = durationTotal(optionalAttr(period, "start")).value_or(0);
                const double sinceStart = double(availabilityStart->msecsTo(now)) / 1000.0;
                if (std::isfinite(periodStart) && std::isfinite(sinceStart))
                    live.edge = std::max(0.0, sinceStart - periodStart);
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
                if (!budget.inTime())
                    return giveUp(*budget.exhausted());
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
                auto laidOut =
                    layOutRepresentation(segments, fragmentBase, format.formatId, format.bitrate, timing, budget);
                if (const auto &refusal = budget.exhausted())
                    return giveUp(*refusal);
                if (!laidOut) {
                    platform::logLine(QStringLiteral("[Tarvio] DASH 表示 %1 不可用，已跳过: %2")
                                          .arg(format.formatId, laidOut.error()));
                    continue;
                }
                format.fragmentBaseUrl = laidOut->fragmentBaseUrl;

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
                laidOutFragments.push_back(std::move(*laidOut));
            }
        }
    }
    // The whole manifest fits its budget: its fragments are made now.
    for (qsizetype i = 0; i < formats.size(); ++i) {
        auto fragments = makeFragments(laidOutFragments[size_t(i)], budget);
        if (!fragments)
            return giveUp(*budget.exhausted());
        formats[i].fragments = std::move(*fragments);
    }
    platform::logLine(QStringLiteral("[Tarvio] DASH MPD 解析完成: %1 个格式").arg(formats.size()));
    return formats;
}

} // namespace tarvio::DashMPDParser
