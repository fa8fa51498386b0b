// aria2: torrent tasks whatever their URL looks like, and the plain downloads the user sends to it
// (when aria2c is found and can use the user's proxy: never around a SOCKS proxy).
#include "manager/run/built_in_engines.h"
#include "manager/run/engine_chooser.h"
#include "manager/state/download_manager_options.h"
#include "platform/log.h"
#include "torrent/aria2c_rpc_downloader.h"

namespace tarvio {
namespace {

class Aria2EngineRegistration final : public EngineRegistration {
public:
    explicit Aria2EngineRegistration(const EngineSetup &setup)
        : m_engine(setup.services, setup.events, setup.options.aria2Config, &setup.magnetEvents) {}

    QString id() const override { return BuiltInEngine::aria2; }
    Downloader &downloader() override { return m_engine; }
    EngineTraits traits() const override { return {.carriesMagnets = true}; }

    void prepare(EnginePhase &phase, ManifestSource &) const override {
        phase.aria2Available = phase.aria2Wanted && m_engine.findBinary().has_value();
    }
    EngineClaim claim(const EnginePhase &phase) const override {
        if (phase.torrent)
            return EngineClaim::kind;
        return phase.aria2Wanted && phase.aria2Available && !phase.proxyBarsAria2 ? EngineClaim::chosenPlain
                                                                                  : EngineClaim::none;
    }
    PhasePlanner planner() const override {
        return [](const EnginePhase &phase, const ManifestSource &) -> std::expected<EnginePlan, EngineFailure> {
            if (phase.torrent)
                return EnginePlan{PhasePlans::magnetPlan(phase), std::nullopt, std::nullopt};
            platform::logLine(QStringLiteral("[DownloaderSelector] → Aria2cRPCDownloader taskId=%1").arg(phase.taskId));
            return EnginePlan{PhasePlans::progressivePlan(phase), std::nullopt, std::nullopt};
        };
    }
    // aria2 keeps its own control file; the row keeps the size reached.
    void keepResumeState(const DownloadProgress &progress, ResumeKeeper &keeper) const override {
        keeper.keepDownloadedSize(progress.downloadedBytes);
    }
    void quit() override {
        m_engine.pauseAll();
        m_engine.shutdownBeforeExit();
    }

private:
    Aria2cRPCDownloader m_engine;
};

} // namespace

std::unique_ptr<EngineRegistration> makeAria2Engine(const EngineSetup &setup) {
    return std::make_unique<Aria2EngineRegistration>(setup);
}

} // namespace tarvio
