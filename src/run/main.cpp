// main.cpp -- kronfix: repairs the first time stamp of WP.SYS records 30 days off.
#include "platform/ending.h"
#include "platform/failure.h"
#include "platform/signals.h"
#include "platform/work_directory.h"
#include "run/arguments.h"
#include "run/dry_run.h"
#include "run/repair_run.h"
#include "run/undo_run.h"
#include "wpfile/undo_file.h"

#include <new>

int main(int argc, char* argv[]) {
    ignore_broken_pipes();
    Command command;
    if (auto const status = handle_arguments(argc, argv, command)) {
        return *status;
    }
    // Before anything is opened or shown: a DIR that cannot be entered touches nothing.
    bool const relative_file = command.file != nullptr && command.file[0] != '/';
    if (auto const status = enter_work_directory(command.directory, relative_file)) {
        return *status;
    }
    start_up();
    // The one place a failure of the run is caught; the ending decides what it means.
    try {
        switch (command.mode) {
        case Mode::preview:
            run_preview();
        case Mode::undo:
            run_undo(command.file);
        case Mode::run:
            use_undo_file(command.file);
            run_repair();
        }
    } catch (RunFailure const& failure) {
        handle_failure(failure);
    } catch (std::bad_alloc const&) {
        // Built without allocating: memory is what ran out.
        handle_failure(RunFailure{
            OUT_OF_MEMORY, FailureText("memory"), locations::memory, "running the repair", {}, 0});
    }
}
