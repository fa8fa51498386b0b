#include "postprocess/post_processor_chain.h"

#include "platform/log.h"
#include "postprocess/media_file_paths.h"

namespace tarvio {

QList<PostProcessResult> PostProcessorChain::execute(PostProcessContext &context) const {
    QList<PostProcessResult> results;
    for (const PostProcessorPtr &processor : processors) {
        if (!processor)
            continue;
        // A stopped run begins no further step.
        if (context.isCancelled()) {
            platform::logLine(QStringLiteral("[PP Chain] 已取消，%1 及后续 PP 不再执行").arg(processor->name()));
            break;
        }
        results.append(processor->run(context));
        results.last().step = processor->name();
        if (results.constLast().isFailure()) {
            // A step whose ffmpeg was stopped (a pause, a removal) did not fail on its own.
            if (context.isCancelled()) {
                results.last() = PostProcessResult::cancelled();
                results.last().step = processor->name();
                platform::logLine(QStringLiteral("[PP Chain] %1 已停止（运行被取消），后续 PP 不再执行").arg(processor->name()));
            } else {
                platform::logLine(QStringLiteral("[PP Chain] %1 失败，中止后续 PP").arg(processor->name()));
            }
            break;
        }
    }
    for (const QString &path : std::as_const(context.temporaryFiles)) {
        // A step may have recorded the file that is now the result (a merge into one of its own
        // inputs): that one stays.
        if (MediaFilePaths::samePath(path, context.filePath))
            continue;
        MediaFilePaths::removeQuietly(path);
    }
    context.temporaryFiles.clear();
    return results;
}

} // namespace tarvio
