// The fragment engine: HLS and DASH streams, recorded live when their playlist or manifest says so.
#include "engines/fragment_download_engine.h"
#include "manager/run/built_in_engines.h"
#include "manager/run/engine_chooser.h"
#include "manager/state/download_manager_options.h"

namespace tarvio {
namespace {

class FragmentEngineRegistration final : public EngineRegistration {
public:
    explicit FragmentEngineRegistration(const EngineSetup &setup) : m_engine(setup.services, setup.events, 10) {
        if (setup.options.fragmentTiming)
            m_engine.setTiming(*setup.options.fragmentTiming);
    }

    QString id() const override { return BuiltInEngine::fragment; }
    Downloader &downloader() override { return m_engine; }
    EngineTraits traits() const override { return {.estimatesTotal = true, .consumesFragmentSources = true}; }

    // A manifest read at the start is held to the limits the engine's refreshes hold it to.
    void prepare(EnginePhase &, ManifestSource &source) const override {
        source.manifestLimits = m_engine.timing().manifestLimits;
    }
    EngineClaim claim(const EnginePhase &phase) const override {
        return PhasePlans::isFragmentStream(phase) ? EngineClaim::stream : EngineClaim::none;
    }
    bool readsNetwork(const EnginePhase &phase) const override { return PhasePlans::fragmentReadsNetwork(phase); }
    PhasePlanner planner() const override { return PhasePlans::fragmentPlan; }
    void keepResumeState(const DownloadProgress &progress, ResumeKeeper &keeper) const override {
        keeper.keepFragmentPosition(progress);
    }

private:
    FragmentDownloadEngine m_engine;
};

} // namespace

std::unique_ptr<EngineRegistration> makeFragmentEngine(const EngineSetup &setup) {
    return std::make_unique<FragmentEngineRegistration>(setup);
}

} // namespace tarvio
