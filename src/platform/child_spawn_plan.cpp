/*
 * Turns a caller's set-up into a complete start plan without opening a file or creating a process.
 * Environment changes are merged first, because both the search path and the child's variables are
 * taken from the merged result. Each of the three streams is then translated on its own into a
 * descriptor recipe.
 */
#include "platform/child_spawn_plan.h"

#include <QFile>

#include <fcntl.h>

namespace tarvio::platform {
namespace {

ChildDescriptorPlan descriptorFor(int fd, const ChildStream &stream) {
    const bool input = fd == 0;
    switch (stream.kind) {
    case ChildStream::Kind::null:
        return {ChildDescriptorPlan::Source::open, QStringLiteral("/dev/null"), input ? O_RDONLY : O_WRONLY, false};
    case ChildStream::Kind::file:
        // The append choice matters only for outputs: descriptor 0 is opened read-only and is
        // never created or truncated.
        return {ChildDescriptorPlan::Source::open, stream.path,
                input ? O_RDONLY : O_WRONLY | O_CREAT | (stream.append ? O_APPEND : O_TRUNC), true};
    case ChildStream::Kind::pipe:
        return {ChildDescriptorPlan::Source::pipe, {}, 0, false};
    case ChildStream::Kind::sameAsStdout:
        return {ChildDescriptorPlan::Source::copyOfStdout, {}, 0, false};
    }
    return {};
}

} // namespace

std::expected<ChildSpawnPlan, QString> planChildSpawn(const QString &program, const QStringList &arguments,
                                                      QProcessEnvironment environment,
                                                      const std::map<QString, std::optional<QString>> &changes,
                                                      const std::array<ChildStream, 3> &streams) {
    if (program.isEmpty())
        return std::unexpected(QStringLiteral("no program given"));
    for (const auto &[name, value] : changes) {
        if (value)
            environment.insert(name, *value);
        else
            environment.remove(name);
    }

    ChildSpawnPlan plan;
    // A name with a slash, such as "./tool", leaves searchPath unset. The fallback applies when
    // PATH is absent, including when the changes removed it; a PATH set to another value replaces
    // it entirely.
    if (!program.contains(QLatin1Char('/')))
        plan.searchPath = environment.value(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
    plan.argv.reserve(arguments.size() + 1);
    plan.argv.append(QFile::encodeName(program));
    for (const QString &argument : arguments)
        plan.argv.append(argument.toUtf8());
    for (const QString &entry : environment.toStringList())
        plan.envp.append(entry.toUtf8());
    for (int fd = 0; fd < 3; ++fd)
        plan.descriptors[fd] = descriptorFor(fd, streams[fd]);
    return plan;
}

} // namespace tarvio::platform
