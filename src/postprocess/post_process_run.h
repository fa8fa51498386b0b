#pragma once

#include "platform/cancellation_token.h"

#include <functional>
#include <mutex>
#include <vector>

namespace tarvio {

// One post-processing run as the code that scheduled it holds it: it can stop the run, and
// learn when the run can no longer touch a file. The caller makes it and hands it to
// PostProcessOrchestrator::execute, which begins and ends it on the post-processing queue.
// Thread-safe.
//
// A run waits on the queue, executes its steps, and ends. Cancelling a waiting run means it
// never begins (none of its steps runs); cancelling an executing run interrupts the ffmpeg of
// its current step (SIGINT, so that ffmpeg ends at once) and lets no further step begin. Either
// way its completion still comes, once, with the result marked cancelled.
class PostProcessRun {
public:
    PostProcessRun() = default;
    PostProcessRun(const PostProcessRun &) = delete;
    PostProcessRun &operator=(const PostProcessRun &) = delete;

    // Stops the run as above. Again, or after the run has ended, it does nothing.
    void cancel();
    [[nodiscard]] bool isCancelled() const { return m_cancellation.isCancelled(); }
    // The run can no longer touch a file: it has ended, or it was cancelled before it began.
    [[nodiscard]] bool isSettled() const;
    // Runs `action` once the run is settled: at once on the calling thread when it is already,
    // else on the post-processing queue as soon as its steps have ended (before its completion).
    void whenSettled(std::function<void()> action);

    // What the steps of the run watch.
    [[nodiscard]] const platform::CancellationToken &cancellation() const { return m_cancellation; }

    // For the orchestrator, on the post-processing queue: begin() is false, and the run has
    // ended, when it was cancelled while it waited; end() runs what waits for the end.
    [[nodiscard]] bool begin();
    void end();

private:
    enum class State { waiting, executing, ended };

    platform::CancellationToken m_cancellation;
    mutable std::mutex m_lock;
    State m_state = State::waiting;
    std::vector<std::function<void()>> m_onSettled;
};

} // namespace tarvio
