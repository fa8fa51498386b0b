// The ranged HTTP engine: every plain resource no other engine takes.
#include "engines/download_engine.h"
#include "manager/run/built_in_engines.h"
#include "manager/run/engine_chooser.h"
#include "manager/state/download_manager_options.h"
#include "platform/log.h"

namespace tarvio {
namespace {

// Offers the built-in HTTP engine to the chooser and owns it for as long as the registration
// lives. The planner turns a phase into a progressive plan, the engine runs it, and progress
// reports come back through keepResumeState to the task's keeper.
class HttpEngineRegistration final : public EngineRegistration {
public:
    explicit HttpEngineRegistration(const EngineSetup &setup) : m_engine(setup.services, setup.events) {
        // Without this option the engine keeps the timing it was constructed with.
        if (setup.options.httpTiming)
            m_engine.setTiming(*setup.options.httpTiming);
    }

    QString id() const override { return BuiltInEngine::http; }
    Downloader &downloader() override { return m_engine; }
    EngineClaim claim(const EnginePhase &) const override { return EngineClaim::anyPlain; }
    // The lambda captures nothing, so a choice made on a worker does not touch the engine or this
    // object.
    PhasePlanner planner() const override {
        return [](const EnginePhase &phase, const ManifestSource &) -> std::expected<EnginePlan, EngineFailure> {
            // Only explains the choice in the log; the plan below is the same either way.
            if (phase.aria2Wanted && phase.aria2Available && phase.proxyBarsAria2)
                platform::logLine(QStringLiteral("[DownloaderSelector] aria2c 无法使用 SOCKS 代理，改用内置引擎 taskId=%1")
                                      .arg(phase.taskId));
            platform::logLine(QStringLiteral("[DownloaderSelector] → HttpFD taskId=%1").arg(phase.taskId));
            return EnginePlan{PhasePlans::progressivePlan(phase), std::nullopt, std::nullopt};
        };
    }
    // The engine keeps its chunk table in the task's row; the resume state carries it along.
    void keepResumeState(const DownloadProgress &progress, ResumeKeeper &keeper) const override {
        // Notes just the URL and total size; TaskRunner reads the row once at its next flush, not
        // on each report.
        keeper.keepPlainDownload(progress);
    }

private:
    DownloadEngine m_engine;
};

} // namespace

std::unique_ptr<EngineRegistration> makeHttpEngine(const EngineSetup &setup) {
    return std::make_unique<HttpEngineRegistration>(setup);
}

} // namespace tarvio
