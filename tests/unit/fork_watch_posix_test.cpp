// The platform's fork watch: the handler runs once in every child, before
// its first check, whichever way the child was made, and never in the
// parent; with the atfork handler asked for (answer_forks_at_once), in the
// child of the C library's fork before fork() returns. Both markers: the
// page the kernel clears, and the process id (as where the kernel lacks the
// advice). The watch is set up once per process: ctest runs each case in a
// process of its own.
#include "library_hooks.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include "fork_child.h"

namespace {

int g_answers = 0;
void count_answer() { ++g_answers; }

struct Case {
    const char* name;
    bool by_process_id;
    ForkKind kind;
    bool at_once;  // answer_forks_at_once() after the watch
};

class ForkWatch : public ::testing::TestWithParam<Case> {};

TEST_P(ForkWatch, EveryChildAnswersOnceAndTheParentNever) {
    const Case& c = GetParam();
    if (kThreadSanitizer && c.kind == ForkKind::system_call) GTEST_SKIP() << "the thread sanitizer cannot follow it";
    if (c.by_process_id) platform::set_fork_watch_by_process_id();
    EXPECT_FALSE(platform::check_fork()) << "not watching yet";
    platform::watch_forks(count_answer);
    if (c.at_once) platform::answer_forks_at_once();
    if (platform::g_fork_marker_exact == c.by_process_id) {
        GTEST_SKIP() << (c.by_process_id ? "the watch began another way in this process"
                                         : "the kernel clears no page in a child");
    }
    EXPECT_FALSE(platform::check_fork());
    const ChildReport child = in_child(c.kind, [&](ChildReport& report) {
        report.note(g_answers);  // the atfork handler has run, or not
        report.note(platform::check_fork() ? 1 : 0);
        report.note(g_answers);
        report.note(platform::check_fork() ? 1 : 0);
        const ChildReport grandchild = in_child(c.kind, [](ChildReport& inner) {
            inner.note(platform::check_fork() ? 1 : 0);
            inner.note(g_answers);
        });
        report.note(grandchild.ended_well ? 1 : 0);
        for (long long n : grandchild.numbers) report.note(n);
    });
    ASSERT_TRUE(child.ended_well);
    const bool handler_runs = c.kind == ForkKind::c_library && c.at_once;
    EXPECT_EQ(child.number(0), handler_runs ? 1 : 0) << "answers at the child's start";
    EXPECT_EQ(child.number(1), handler_runs ? 0 : 1) << "the child's first check answers";
    EXPECT_EQ(child.number(2), 1) << "answers after the first check";
    EXPECT_EQ(child.number(3), 0) << "a second check";
    EXPECT_EQ(child.number(4), 1) << "the grandchild ran";
    EXPECT_EQ(child.number(5), handler_runs ? 0 : 1) << "the grandchild's first check";
    EXPECT_EQ(child.number(6), 2) << "the grandchild answered its own fork";
    EXPECT_FALSE(platform::check_fork());
    EXPECT_EQ(g_answers, 0);
}

INSTANTIATE_TEST_SUITE_P(Markers, ForkWatch,
                         ::testing::Values(Case{"PageFork", false, ForkKind::c_library, true},
                                           Case{"PageForkAnsweredAtTheFirstCheck", false, ForkKind::c_library, false},
                                           Case{"PageCloneSystemCall", false, ForkKind::system_call, true},
                                           Case{"ProcessIdFork", true, ForkKind::c_library, true},
                                           Case{"ProcessIdForkAnsweredAtTheFirstCheck", true, ForkKind::c_library,
                                                false},
                                           Case{"ProcessIdCloneSystemCall", true, ForkKind::system_call, true}),
                         [](const ::testing::TestParamInfo<Case>& entry) { return std::string(entry.param.name); });

}  // namespace
