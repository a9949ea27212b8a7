// What torvak-cli needs of the system's console: where POSIX and Windows differ.
#pragma once

#include <functional>

namespace torvak::cli {

// Readies standard output for our UTF-8 text and tells whether it is a terminal that takes the live
// lines' control sequences (carriage return, erase to the end of the line).
bool prepareConsole();

// The terminal's width in columns, asked anew on each call so that the live line follows a resized
// window; 0 when standard output is not a terminal or the width is unknown.
int consoleColumns();

// Calls `stop` on a thread of its own each time the user asks the program to stop (Ctrl-C and its
// relatives); the second request ends the process at once with status 130, without waiting for the
// test to unwind. Called before the program starts any other thread.
void onStopRequest(std::function<void()> stop);

}  // namespace torvak::cli
