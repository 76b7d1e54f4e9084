// The program's main routine: reads the configuration, opens both stores,
// hands them to the Daemon (daemon.h) and runs it until a signal ends the
// process.
//
// Exit statuses: 0 after printing the version, or after a signal when no
// error was reported while running; 1 after a signal when one was, or for a
// log-and-exit failure at start-up; 2 for a command line or configuration
// that stops start-up, and for an abort (startup_failure.h).
#pragma once

namespace quorvelle {

// Runs the process; returns only for the version flag (status 0). Every
// other end goes through ExitProcess.
int RunQuorvelle(int argc, char** argv);

}  // namespace quorvelle
