// dry_run.h -- the preview: the run's scan and decisions, nothing written.
#pragma once

// WP.SYS read-only, KRONFIX.LST never opened; standard output gets the log the run would
// write, closed by a preview line in place of the Finished line. Ends the program.
[[noreturn]] void run_preview();
