#pragma once

#include "postprocess/post_processor.h"

#include <QString>

namespace tarvio {

// Records what the finished file is as extended attributes that desktop file managers and
// indexers read, each value the plain UTF-8 text:
//   "user.dublincore.title"   the title      (when not empty)
//   "user.dublincore.creator" the author     (when not empty)
//   "user.xdg.origin.url"     the site key   (when not empty)
// Every attribute is tried, also after one failed; a file system that refuses user attributes
// only costs the attributes. Skipped "文件不存在" for a missing file and "无可写入的元数据" when
// nothing was written. Never fails.
class XAttrMetadataPP final : public PostProcessor {
public:
    explicit XAttrMetadataPP(QString name = QStringLiteral("XAttrMetadata")) : m_name(std::move(name)) {}
    [[nodiscard]] QString name() const override { return m_name; }
    PostProcessResult run(PostProcessContext &context) const override;

    static constexpr const char *kTitleAttribute = "user.dublincore.title";
    static constexpr const char *kAuthorAttribute = "user.dublincore.creator";
    static constexpr const char *kWhereFromAttribute = "user.xdg.origin.url";

private:
    // Sets (creates or replaces) one attribute on `path`, following a symbolic link. True when
    // the system call succeeded; nothing is logged.
    static bool setXAttr(const QString &path, const char *name, const QString &value);

    QString m_name;
};

} // namespace tarvio
