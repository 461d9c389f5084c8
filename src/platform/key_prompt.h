// key_prompt.h -- "Hit any key to return to system" after a printed failure.
#pragma once

// Shows the prompt, waits out a short pause, discards what was typed before and waits for
// one key without echo.
void show_key_prompt();
