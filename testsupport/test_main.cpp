/*
 * The main of every test program. A program all of whose cases skipped (no
 * KVM, not root) ends with kSkipExit, which CTest reports as skipped rather
 * than passed. With WYRM_SKIP_LOG set, every skipped case is appended to that
 * file as "program: Suite.Case", so a run can count what it did not test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "testsupport/test_main.h"

namespace
{

void log_skips(const char *path, const char *program)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const char *slash = strrchr(program, '/');
    std::string name = slash ? slash + 1 : program;
    const ::testing::UnitTest *u = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < u->total_test_suite_count(); i++) {
        const ::testing::TestSuite *s = u->GetTestSuite(i);
        for (int j = 0; j < s->total_test_count(); j++) {
            const ::testing::TestInfo *t = s->GetTestInfo(j);
            if (!t->should_run() || !t->result()->Skipped())
                continue;
            /* One write a line: parallel programs append whole lines. */
            std::string line = name + ": " + s->name() + "." + t->name() + "\n";
            ssize_t w = write(fd, line.data(), line.size());
            (void)w;
        }
    }
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    const ::testing::UnitTest *u = ::testing::UnitTest::GetInstance();
    if (const char *log = getenv("WYRM_SKIP_LOG"); log && *log && u->skipped_test_count() > 0)
        log_skips(log, argv[0]);
    if (rc == 0 && u->test_to_run_count() > 0 && u->skipped_test_count() == u->test_to_run_count())
        return testsupport::kSkipExit;
    return rc;
}
