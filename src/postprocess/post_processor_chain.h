#pragma once

#include "postprocess/post_processor.h"

#include <QList>

namespace tarvio {

// An ordered list of steps run over one context. Built once per post-processing run.
struct PostProcessorChain {
    QList<PostProcessorPtr> processors;

    // Runs the steps in order on the calling thread and returns one result per step that ran, in
    // order, each with the step's name.
    // The first failure stops the chain; a step that fails once the context's cancellation is
    // cancelled (its ffmpeg was interrupted) is recorded as cancelled instead. Skips and
    // successes lead to the next step; once the context's cancellation is cancelled, no further
    // step begins. However it ends, every path in
    // `context.temporaryFiles` is then deleted (a failed deletion, such as of a missing file, is
    // ignored) and the list emptied. Not re-entrant for one context.
    QList<PostProcessResult> execute(PostProcessContext &context) const;
};

} // namespace tarvio
