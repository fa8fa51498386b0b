/*
 * Stores title, author and site key as extended attributes on the finished file, leaving its
 * content and path alone.
 */
#include "postprocess/xattr_metadata_pp.h"

#include "postprocess/media_file_paths.h"

#include <QFile>

#include <sys/xattr.h>

namespace tarvio {

bool XAttrMetadataPP::setXAttr(const QString &path, const char *name, const QString &value) {
    // The length is passed explicitly, so the value is stored without a terminating NUL. Flags of
    // 0 create the attribute or replace an existing one.
    const QByteArray bytes = value.toUtf8();
    return ::setxattr(QFile::encodeName(path).constData(), name, bytes.constData(), static_cast<size_t>(bytes.size()),
                      0) == 0;
}

PostProcessResult XAttrMetadataPP::run(PostProcessContext &context) const {
    const QString path = context.filePath;
    if (!MediaFilePaths::exists(path))
        return PostProcessResult::skipped(QStringLiteral("文件不存在"));

    // The rows refer to the context's strings without copying them.
    const struct {
        const char *name;
        const QString &value;
    } rows[] = {
        {kTitleAttribute, context.title},
        {kAuthorAttribute, context.author},
        {kWhereFromAttribute, context.siteKey},
    };
    // One stored attribute is enough for success. If all writes fail, as on a file system without
    // extended attributes, the step is skipped, not failed.
    bool wroteAny = false;
    for (const auto &row : rows) {
        if (!row.value.isEmpty() && setXAttr(path, row.name, row.value))
            wroteAny = true;
    }
    if (!wroteAny)
        return PostProcessResult::skipped(QStringLiteral("无可写入的元数据"));
    context.logs.append(QStringLiteral("[XAttr] 已写入扩展属性: ") + path);
    return PostProcessResult::success(path);
}

} // namespace tarvio
