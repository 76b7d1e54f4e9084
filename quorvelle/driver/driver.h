// The program's main routine: start-up in its fixed order, the shutdown
// task, and the event loop that routes every operation.
//
// Threads: the driver's thread runs start-up and then the loop, which calls
// every operation handler one at a time. The shutdown task waits for a
// signal, releases the cluster role, closes the MongoDB session, flushes and
// stops the bulk indexer, then posts on `done`; the loop exits on it with
// status 0, or 1 once any error was reported.
#pragma once

namespace quorvelle {

// Runs the process; returns only for the version flag (status 0). Every
// other end goes through ExitProcess.
int RunQuorvelle(int argc, char** argv);

}  // namespace quorvelle
