/*
 * Holds the engines and finds the one that serves a phase. candidates() collects each engine's
 * claim, sorts by strength and copies ids and planners out, so that choose() can run them without
 * touching an engine. What engines fill in through prepare() has to be there before candidates()
 * is asked, as claims are read from the phase.
 */
#include "manager/state/engine_registry.h"

#include "platform/log.h"

#include <algorithm>

namespace tarvio {

EngineRegistration &EngineRegistry::add(std::unique_ptr<EngineRegistration> engine) {
    // The vector owns the engine through a pointer, so the returned reference survives later
    // additions and ends with clear(). `engine` must not be null: the loops below dereference
    // without a test.
    m_engines.push_back(std::move(engine));
    return *m_engines.back();
}

void EngineRegistry::clear() {
    // Popped one by one because the standard leaves open in which order vector::clear() destroys
    // its elements.
    while (!m_engines.empty())
        m_engines.pop_back();
}

EngineRegistration *EngineRegistry::find(const QString &id) const {
    for (const auto &engine : m_engines) {
        // With two engines of the same id, the one registered first is found.
        if (engine->id() == id)
            return engine.get();
    }
    return nullptr;
}

void EngineRegistry::forEach(const std::function<void(EngineRegistration &)> &visit) const {
    for (const auto &engine : m_engines)
        visit(*engine);
}

void EngineRegistry::prepare(EnginePhase &phase, ManifestSource &source) const {
    for (const auto &engine : m_engines)
        engine->prepare(phase, source);
}

EngineCandidates EngineRegistry::candidates(const EnginePhase &phase) const {
    std::vector<std::pair<EngineClaim, const EngineRegistration *>> claims;
    for (const auto &engine : m_engines) {
        if (const EngineClaim claim = engine->claim(phase); claim != EngineClaim::none)
            claims.emplace_back(claim, engine.get());
    }
    // Compares the enumerators' values, so their order in EngineClaim is the priority. Stability
    // keeps registration order among equals: claims of anyPlain, stream, stream become the two
    // streams as registered, then anyPlain.
    std::stable_sort(claims.begin(), claims.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<EngineCandidates::Candidate> ordered;
    ordered.reserve(claims.size());
    for (const auto &[claim, engine] : claims)
        ordered.push_back({engine->id(), engine->planner()});
    // The empty test guards front(); with no claim the answer is false, and choose() goes straight
    // to its failure.
    return {std::move(ordered), !claims.empty() && claims.front().second->readsNetwork(phase)};
}

std::expected<EngineChoice, EngineFailure> EngineCandidates::choose(const EnginePhase &phase,
                                                                   const ManifestSource &source) const {
    std::optional<FragmentDownloadInfo> liveInfo;
    std::optional<FragmentDownloadInfo> audioLiveInfo;
    for (const Candidate &candidate : m_candidates) {
        auto planned = candidate.plan(phase, source);
        // A failure ends the search even if weaker candidates remain; only a result without a plan
        // passes the phase on.
        if (!planned)
            return std::unexpected(std::move(planned.error()));
        // Kept across rounds: if the first engine declines but read a live record, the second
        // engine's choice carries it, unless that engine brings a record of its own.
        if (planned->liveInfo)
            liveInfo = std::move(planned->liveInfo);
        if (planned->audioLiveInfo)
            audioLiveInfo = std::move(planned->audioLiveInfo);
        if (!planned->plan)
            continue;
        return EngineChoice{candidate.engine, std::move(*planned->plan), std::move(liveInfo), phase.speedLimit,
                            std::move(audioLiveInfo)};
    }
    const QString detail = QStringLiteral("[DownloaderSelector] 没有引擎接受此任务 taskId=%1").arg(phase.taskId);
    platform::logLine(detail);
    return std::unexpected(EngineFailure{EngineFailure::Code::unsupportedPlan, detail, detail});
}

void EngineRegistry::quitAll() const {
    for (const auto &engine : m_engines)
        engine->quit();
}

} // namespace tarvio
