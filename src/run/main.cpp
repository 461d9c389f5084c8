// main.cpp -- kronfix: repairs the first time stamp of WP.SYS records 30 days off.
#include "platform/ending.h"
#include "platform/failure.h"
#include "platform/signals.h"
#include "run/arguments.h"
#include "run/repair_run.h"

#include <new>

int main(int argc, char* argv[]) {
    ignore_broken_pipes();
    if (auto const status = handle_arguments(argc, argv)) {
        return *status;
    }
    start_up();
    // The one place a failure of the run is caught; the ending decides what it means.
    try {
        run_repair();
    } catch (RunFailure const& failure) {
        handle_failure(failure);
    } catch (std::bad_alloc const&) {
        // Built without allocating: memory is what ran out.
        handle_failure(RunFailure{
            OUT_OF_MEMORY, FailureText("memory"), locations::memory, "running the repair", {}, 0});
    }
}
