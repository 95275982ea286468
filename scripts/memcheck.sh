#!/usr/bin/env bash
# Runs the whole GoogleTest suite once under valgrind memcheck: any memory
# error or any leaked block fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
# child-silent-after-fork: the power-loss test's children end mid-call on purpose;
# what they hold then is no leak.  Under valgrind every child is slow: one
# seed of crash points instead of three.
# nouserintercepts: the suite's own operator new (which can fail on request)
# stays in place; valgrind still sees every block through malloc and free.
# fair-sched: valgrind runs one thread at a time, and without a fair turn a
# thread that calls in a tight loop can keep another from ever running.
# LEAK_CHECK: full, or no for the fork test, whose children end with
# _exit() holding what the parent's other thread had: valgrind would count
# that as lost in each child and fail the child's exit status.
memcheck() {
    QUORVEL_CRASH_SEEDS="${QUORVEL_CRASH_SEEDS:-1}" valgrind --tool=memcheck --fair-sched=yes --leak-check="$LEAK_CHECK" \
        --child-silent-after-fork=yes --errors-for-leak-kinds=definite,indirect \
        --error-exitcode=99 --soname-synonyms=somalloc=nouserintercepts --quiet \
        build/linux/tests/quorvel_tests --gtest_brief=1 "$@" 2> >(grep -v '^Failed\.$' >&2)
}
LEAK_CHECK=full
if [ $# -gt 0 ]; then
    memcheck "$@"
else
    # The tests whose children end with _exit() holding what the parent had
    # (another thread's blocks, the parent's kept connection) run with no
    # leak check, in a process of their own, as every test does in the
    # plain suite: in the one process of the whole suite, what earlier tests
    # leave running in SQLite at the fork is not the library's to hand over.
    fork_tests='ThreadsTest.AForkWhileAnotherThreadMakesFilelessCallsGivesAChildThatCanCall:KeepOpenTest.AForkChildNeverUsesItsParentsConnection'
    memcheck "--gtest_filter=-$fork_tests"
    LEAK_CHECK=no memcheck "--gtest_filter=$fork_tests"
fi
echo "memcheck: no error, no leak"
