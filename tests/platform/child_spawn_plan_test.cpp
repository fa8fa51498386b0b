// What a child's start decides before anything is opened: where the program is looked for, its
// argument and environment lists, and how each standard descriptor is made.
#include "platform/child_spawn_plan.h"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace tarvio::platform {
namespace {

using Kind = ChildStream::Kind;
using Source = ChildDescriptorPlan::Source;

// Starts from an empty environment and takes nothing from the test's own, so the expected lists
// are complete and the same on every machine.
QProcessEnvironment environmentOf(std::initializer_list<std::pair<const char *, const char *>> entries) {
    QProcessEnvironment environment;
    for (const auto &[name, value] : entries)
        environment.insert(QString::fromUtf8(name), QString::fromUtf8(value));
    return environment;
}

TEST(ChildSpawnPlanTest, FindsTheProgramAndBuildsItsArgumentsAndEnvironment) {
    // Default streams, since this test is not about descriptors but the call needs all three.
    const std::array<ChildStream, 3> streams{};
    const struct Case {
        const char *name;
        QString program;
        QProcessEnvironment environment;
        // A value sets or replaces the name for the child; nullopt removes it, even when the base
        // environment has it.
        std::map<QString, std::optional<QString>> changes;
        // Holds nullopt when the program contains a slash and is therefore not looked up.
        std::optional<QString> searchPath;
        QList<QByteArray> envp;
    } cases[] = {
        {"a bare name is looked up in PATH", QStringLiteral("tool"), environmentOf({{"PATH", "/opt/a:/opt/b"}}), {},
         QStringLiteral("/opt/a:/opt/b"), {"PATH=/opt/a:/opt/b"}},
        {"a PATH set for the child is the one searched", QStringLiteral("tool"), environmentOf({{"PATH", "/opt/a"}}),
         {{QStringLiteral("PATH"), QStringLiteral("/opt/c")}}, QStringLiteral("/opt/c"), {"PATH=/opt/c"}},
        {"without PATH the usual folders", QStringLiteral("tool"), environmentOf({{"HOME", "/h"}}),
         {{QStringLiteral("LANG"), QStringLiteral("C")}}, QStringLiteral("/usr/local/bin:/usr/bin:/bin"),
         {"HOME=/h", "LANG=C"}},
        {"a removed name is gone; a path is not searched", QStringLiteral("./bin/tool"),
         environmentOf({{"PATH", "/opt/a"}, {"SECRET", "x"}}), {{QStringLiteral("SECRET"), std::nullopt}}, std::nullopt,
         {"PATH=/opt/a"}},
    };
    // The lists are compared in order. The first argument must be the program exactly as given,
    // not a path found for it, and "é" must arrive as its UTF-8 bytes.
    for (const Case &c : cases) {
        const auto plan = planChildSpawn(c.program, {QStringLiteral("-v"), QStringLiteral("é")}, c.environment,
                                         c.changes, streams);
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(plan->searchPath, c.searchPath) << c.name;
        EXPECT_EQ(plan->argv, (QList<QByteArray>{c.program.toUtf8(), "-v", "é"})) << c.name;
        EXPECT_EQ(plan->envp, c.envp) << c.name;
    }

    // An empty name is refused while planning, before there is anything to open or undo.
    const auto empty = planChildSpawn(QString(), {}, QProcessEnvironment(), {}, streams);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), QStringLiteral("no program given"));
}

TEST(ChildSpawnPlanTest, MakesEachDescriptorAsAsked) {
    // The position in the array is the descriptor number: 0 is opened for reading, 1 and 2 for
    // writing. In the second case the third stream's "true" swaps O_TRUNC for O_APPEND, so "/out"
    // loses its old text and "/err" keeps it. The last field of a plan is true for files the
    // caller named and false for "/dev/null".
    const struct Case {
        const char *name;
        std::array<ChildStream, 3> streams;
        std::array<ChildDescriptorPlan, 3> expected;
    } cases[] = {
        {"null everywhere",
         {ChildStream{Kind::null}, ChildStream{Kind::null}, ChildStream{Kind::null}},
         {ChildDescriptorPlan{Source::open, QStringLiteral("/dev/null"), O_RDONLY, false},
          ChildDescriptorPlan{Source::open, QStringLiteral("/dev/null"), O_WRONLY, false},
          ChildDescriptorPlan{Source::open, QStringLiteral("/dev/null"), O_WRONLY, false}}},
        {"files: read, truncated, appended; their names go into a failure",
         {ChildStream{Kind::file, QStringLiteral("/in")}, ChildStream{Kind::file, QStringLiteral("/out")},
          ChildStream{Kind::file, QStringLiteral("/err"), true}},
         {ChildDescriptorPlan{Source::open, QStringLiteral("/in"), O_RDONLY, true},
          ChildDescriptorPlan{Source::open, QStringLiteral("/out"), O_WRONLY | O_CREAT | O_TRUNC, true},
          ChildDescriptorPlan{Source::open, QStringLiteral("/err"), O_WRONLY | O_CREAT | O_APPEND, true}}},
        {"pipes, and stderr into stdout",
         {ChildStream{Kind::pipe}, ChildStream{Kind::pipe, {}, false, true}, ChildStream{Kind::sameAsStdout}},
         {ChildDescriptorPlan{Source::pipe}, ChildDescriptorPlan{Source::pipe}, ChildDescriptorPlan{Source::copyOfStdout}}},
    };
    // Only the streams differ between the cases; program and environment stay fixed, so a mismatch
    // can come only from the descriptors.
    for (const Case &c : cases) {
        const auto plan = planChildSpawn(QStringLiteral("/bin/true"), {}, QProcessEnvironment(), {}, c.streams);
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(plan->descriptors, c.expected) << c.name;
    }
}

} // namespace
} // namespace tarvio::platform
