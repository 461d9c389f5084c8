// errno_failures_test.cpp -- every system error becomes a catalogued, catchable failure.
#include "platform/errno_failures.h"
#include "platform/failure.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// Linux errno values run from 1 to 133; a few beyond guard against new ones.
constexpr int LAST_ERRNO = 200;

// The bounds are checked on the number, and the text must differ from the "Unprintable error"
// wording; error serves only to name the errno in a failed check.
void expect_catalogued(std::uint16_t number, int error) {
    EXPECT_GE(number, 1) << "errno " << error;
    EXPECT_LE(number, 255) << "errno " << error;
    EXPECT_NE(failure_text(number), "Unprintable error") << "errno " << error << ": " << number;
}

} // namespace

// The two open mappings also depend on the step, so each errno is tried with both; the transfer
// and directory mappings take the errno alone.
TEST(ErrnoFailures, every_error_maps_to_an_ordinary_failure_with_a_text) {
    for (int error = 1; error <= LAST_ERRNO; ++error) {
        for (OpenStep const step : {OpenStep::open_existing, OpenStep::create}) {
            expect_catalogued(wp_open_failure(step, error), error);
            expect_catalogued(log_open_failure(step, error), error);
        }
        expect_catalogued(transfer_failure(error), error);
        expect_catalogued(directory_failure(error), error);
    }
}

TEST(ErrnoFailures, a_write_that_releases_its_file_as_full_reports_a_full_disk) {
    for (int error = 1; error <= LAST_ERRNO; ++error) {
        // This ties the two functions together: an errno added to is_disk_full must also map to 61
        // in transfer_failure, while errors it rejects go unchecked here.
        if (is_disk_full(error)) {
            EXPECT_EQ(transfer_failure(error), 61) << "errno " << error;
        }
    }
}
