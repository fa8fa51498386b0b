#pragma once

#include "engines/downloader.h"
#include "manager/records/engine_phase.h"
#include "manager/records/engine_choice.h"

#include <QString>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarvio {

struct CoreServices;
struct DownloadManagerOptions;
class Aria2cEvents;

// How strongly an engine claims a phase. The strongest claim is asked first; an engine that
// declines after looking (a playlist that cannot be had) leaves the phase to the next one.
enum class EngineClaim {
    none,         // the engine does not serve the phase
    anyPlain,     // any plain resource, when no other engine takes it
    chosenPlain,  // a plain resource the user sends to this engine (a setting)
    stream,       // the phase's stream sources (HLS or DASH fragments)
    scheme,       // the URL's scheme names the engine, whatever else the phase carries
    kind,         // the task's kind names the engine (a torrent), whatever its URL looks like
};

// What the manager makes of an engine's reports.
struct EngineTraits {
    // Its reports count a whole recording: never one stream's share of a task whose video and
    // audio come apart.
    bool reportsWholeTask = false;
    // Its total is an estimate that may be missing: the row keeps the size it shows until one comes.
    bool estimatesTotal = false;
    // Its completion uses up the stream's fragment sources: a later start downloads anew.
    bool consumesFragmentSources = false;
    // Its failures may belong to the magnet flow (magnets not stored yet, duplicate info hashes).
    bool carriesMagnets = false;
};

// Where a progress report leaves what a later start of the task resumes from. The engine says
// which record its reports feed; the manager knows the task's streams and row.
class ResumeKeeper {
public:
    virtual ~ResumeKeeper() = default;
    // A plain download: its URL, its size and the chunk table the engine keeps in the task's row.
    virtual void keepPlainDownload(const DownloadProgress &progress) = 0;
    // A fragment stream: the position in its partial file.
    virtual void keepFragmentPosition(const DownloadProgress &progress) = 0;
    // The size reached, for an engine that keeps the rest of its record itself.
    virtual void keepDownloadedSize(qint64 bytes) = 0;
};

// What an engine is made with: the application's services, the manager's start options and where
// it reports (the magnet events go to the same place).
struct EngineSetup {
    const CoreServices &services;
    const DownloadManagerOptions &options;
    DownloadEvents &events;
    Aria2cEvents &magnetEvents;
};

using PhasePlanner =
    std::function<std::expected<EnginePlan, EngineFailure>(const EnginePhase &phase, const ManifestSource &source)>;

// One engine as the manager knows it: whether it serves a phase and the plan it starts it with,
// what its progress leaves for a later start, and the engine itself, which a task is started,
// paused, resumed and cancelled on, and which the application's quit stops. Everything but
// prepare() and the engine's operations is asked on any thread: it reads only the phase.
class EngineRegistration {
public:
    virtual ~EngineRegistration() = default;

    // The engine's name for logs and for the task's run ("http", "fragment", ...).
    [[nodiscard]] virtual QString id() const = 0;
    [[nodiscard]] virtual Downloader &downloader() = 0;
    [[nodiscard]] virtual EngineTraits traits() const { return {}; }

    // Fills in, on the main thread before a choice, what only the engine knows of the phase and
    // of where its playlists come from.
    virtual void prepare(EnginePhase &phase, ManifestSource &source) const {
        (void)phase;
        (void)source;
    }
    [[nodiscard]] virtual EngineClaim claim(const EnginePhase &phase) const = 0;
    // True when plan() fetches for the phase (it then belongs on a worker).
    [[nodiscard]] virtual bool readsNetwork(const EnginePhase &phase) const {
        (void)phase;
        return false;
    }
    // How the engine plans a phase it claims: the plan it starts the phase with, or a plan of
    // nothing to decline the phase (with what was read on the way), or the reason the phase
    // fails. It may run on a worker after the engine is gone: it holds nothing of the engine.
    [[nodiscard]] virtual PhasePlanner planner() const = 0;
    // Passes the report's resume record to `keeper`; nothing by default (the engine keeps none).
    virtual void keepResumeState(const DownloadProgress &progress, ResumeKeeper &keeper) const {
        (void)progress;
        (void)keeper;
    }

    [[nodiscard]] virtual std::expected<void, StartRefused> start(qint64 taskId, const DownloadExecutionPlan &plan,
                                                                  qint64 speedLimit) {
        return downloader().startDownload(taskId, plan, speedLimit);
    }
    virtual bool pause(qint64 taskId) { return downloader().pauseDownload(taskId); }
    // A paused task goes on from what it left: a start of the same plan.
    [[nodiscard]] std::expected<void, StartRefused> resume(qint64 taskId, const DownloadExecutionPlan &plan,
                                                           qint64 speedLimit) {
        return start(taskId, plan, speedLimit);
    }
    virtual bool cancel(qint64 taskId) { return downloader().cancelDownload(taskId); }
    // The application quits: every task pauses so that the next launch resumes it.
    virtual void quit() { downloader().pauseAll(); }
};

// The engines that claim a phase, strongest claim first (in the order of registration among
// equals), each with its planner. It holds nothing of the engines: a choice made on a worker
// does not reach an engine that went meanwhile.
class EngineCandidates {
public:
    struct Candidate {
        QString engine;
        PhasePlanner plan;
    };
    EngineCandidates(std::vector<Candidate> candidates, bool readsNetwork)
        : m_candidates(std::move(candidates)), m_readsNetwork(readsNetwork) {}

    // True when choose() fetches a playlist or manifest: the strongest claim's engine reads the
    // network. Otherwise choose() returns at once.
    [[nodiscard]] bool readsNetwork() const { return m_readsNetwork; }
    // The engine and its plan: the candidates in turn until one plans the phase. What a
    // declining engine read (a live stream's record) stays with the choice. Fails with the first
    // failure, or when no engine takes the phase.
    [[nodiscard]] std::expected<EngineChoice, EngineFailure> choose(const EnginePhase &phase,
                                                                   const ManifestSource &source) const;

private:
    std::vector<Candidate> m_candidates;
    bool m_readsNetwork = false;
};

// Makes one engine; one such line per engine is what the application puts together.
using EngineFactory = std::function<std::unique_ptr<EngineRegistration>(const EngineSetup &setup)>;

// The engines a manager drives, in the order they were registered. Made and changed on the main
// thread before any task starts; from then on read from any thread.
class EngineRegistry {
public:
    EngineRegistry() = default;
    ~EngineRegistry() { clear(); }
    EngineRegistry(const EngineRegistry &) = delete;
    EngineRegistry &operator=(const EngineRegistry &) = delete;

    EngineRegistration &add(std::unique_ptr<EngineRegistration> engine);
    // Every engine goes, the last registered first.
    void clear();

    [[nodiscard]] EngineRegistration *find(const QString &id) const;
    // The engine of the type, for what only it does (the torrent flow's daemon); null without one.
    template <typename Engine>
    [[nodiscard]] Engine *find() const {
        for (const auto &engine : m_engines) {
            if (auto *typed = dynamic_cast<Engine *>(&engine->downloader()))
                return typed;
        }
        return nullptr;
    }
    void forEach(const std::function<void(EngineRegistration &)> &visit) const;

    // Lets every engine fill in what it alone knows of the phase. Main thread.
    void prepare(EnginePhase &phase, ManifestSource &source) const;
    // The engines that claim the phase, and how each plans it (EngineCandidates).
    [[nodiscard]] EngineCandidates candidates(const EnginePhase &phase) const;
    // candidates(phase).readsNetwork() and candidates(phase).choose(phase, source).
    [[nodiscard]] bool readsNetwork(const EnginePhase &phase) const { return candidates(phase).readsNetwork(); }
    [[nodiscard]] std::expected<EngineChoice, EngineFailure> choose(const EnginePhase &phase,
                                                                   const ManifestSource &source) const {
        return candidates(phase).choose(phase, source);
    }

    // Every engine's quit, in the order of registration.
    void quitAll() const;

private:
    std::vector<std::unique_ptr<EngineRegistration>> m_engines;
};

} // namespace tarvio
