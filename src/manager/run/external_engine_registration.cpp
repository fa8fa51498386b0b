// The recorder: rtmp, rtsp and mms addresses go to ffmpeg, whatever else the phase carries.
#include "engines/external_download_engine.h"
#include "manager/run/built_in_engines.h"
#include "manager/run/engine_chooser.h"
#include "manager/state/download_manager_options.h"

namespace tarvio {
namespace {

class ExternalEngineRegistration final : public EngineRegistration {
public:
    explicit ExternalEngineRegistration(const EngineSetup &setup) : m_engine(setup.services, setup.events) {
        // Without this option the engine keeps the timing it was built with. An override is
        // applied before downloader() can hand the engine out.
        if (setup.options.externalTiming)
            m_engine.setTiming(*setup.options.externalTiming);
    }

    QString id() const override { return BuiltInEngine::external; }
    // The reference points into this object, so it must not be used after the registration is
    // destroyed.
    Downloader &downloader() override { return m_engine; }
    EngineTraits traits() const override { return {.reportsWholeTask = true}; }
    EngineClaim claim(const EnginePhase &phase) const override {
        return DownloaderSelector::shouldUseExternalDownloader(phase.downloadUrl) ? EngineClaim::scheme
                                                                                  : EngineClaim::none;
    }
    PhasePlanner planner() const override {
        // The lambda captures nothing, so the planner stays usable without this registration. It
        // ignores the manifest source and returns a plan on every call, never an EngineFailure.
        return [](const EnginePhase &phase, const ManifestSource &) -> std::expected<EnginePlan, EngineFailure> {
            return EnginePlan{PhasePlans::externalPlan(phase), std::nullopt, std::nullopt};
        };
    }

private:
    // Held by value, so the engine is destroyed together with its registration.
    ExternalDownloadEngine m_engine;
};

} // namespace

std::unique_ptr<EngineRegistration> makeExternalEngine(const EngineSetup &setup) {
    return std::make_unique<ExternalEngineRegistration>(setup);
}

} // namespace tarvio
