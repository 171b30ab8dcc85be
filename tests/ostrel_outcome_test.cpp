// SPDX-License-Identifier: MIT
// How a run on a mapped file ends, from what happened to it: a put-back that did not finish is
// never reported as "as it was", a page gone is code 6 wherever it went, and a failed release
// is passed on whatever the result.
#include <gtest/gtest.h>

#include <string>

#include "ostrel/mapped_transform.h"

namespace {

struct outcome_case {
    const char* what;
    forward_end forward;
    put_back_end put_back;
    bool release_failed;
    mapped_result result;
};

// clang-format off
const outcome_case outcome_cases[] = {
    {"done",                            forward_end::done,           put_back_end::done,         false, MAPPED_DONE},
    {"done, a view kept",               forward_end::done,           put_back_end::failed,       true,  MAPPED_DONE},
    {"page gone going forward",         forward_end::file_changed,   put_back_end::done,         false, MAPPED_FILE_CHANGED},
    {"signal, all put back",            forward_end::signal,         put_back_end::done,         false, MAPPED_INTERRUPTED},
    {"signal, put-back failed",         forward_end::signal,         put_back_end::failed,       false, MAPPED_NOT_RESTORED},
    {"signal, page gone putting back",  forward_end::signal,         put_back_end::file_changed, false, MAPPED_FILE_CHANGED},
    {"journal failed, all put back",    forward_end::journal_failed, put_back_end::done,         false, MAPPED_JOURNAL_FAILED},
    {"journal failed, put-back failed", forward_end::journal_failed, put_back_end::failed,       true,  MAPPED_NOT_RESTORED},
    {"view failed, all put back",       forward_end::view_failed,    put_back_end::done,         true,  MAPPED_VIEW_FAILED},
    {"view failed, put-back failed",    forward_end::view_failed,    put_back_end::failed,       false, MAPPED_NOT_RESTORED},
    {"view failed, page gone",          forward_end::view_failed,    put_back_end::file_changed, false, MAPPED_FILE_CHANGED},
};
// clang-format on

TEST(MappedOutcome, EachWayARunEndsHasItsResult) {
    for (const outcome_case& c : outcome_cases) {
        SCOPED_TRACE(c.what);
        mapped_run_facts facts;
        facts.forward = c.forward;
        facts.put_back = c.put_back;
        facts.release_failed = c.release_failed;
        const mapped_outcome out = mapped_outcome_of(facts);
        EXPECT_EQ(out.result, c.result);
        EXPECT_TRUE(out.touched);
        EXPECT_EQ(out.release_failed, c.release_failed);
    }
}

}  // namespace
